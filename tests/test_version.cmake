# The build's version rises with every commit, in Debian's order, and is the
# same whether the source is a clone, a shallow clone or a tarball made by
# git archive; without git and without a filled-in cmake/commit.txt it is the
# project's alone.
#   cmake -DSOURCE_DIR=<source> -DWORK=<scratch dir> -P test_version.cmake

find_program(GIT git)
if(NOT GIT)
    message("SKIP: no git")
    return()
endif()
find_program(DPKG dpkg)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/repo/cmake")
foreach(f cmake/vekversion.cmake cmake/commit.txt .gitattributes)
    file(COPY_FILE "${SOURCE_DIR}/${f}" "${WORK}/repo/${f}")
endforeach()

function(git)
    execute_process(COMMAND "${GIT}" -c user.name=t -c user.email=t@example.org ${ARGN}
                    WORKING_DIRECTORY "${WORK}/repo" RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "git ${ARGN}: ${out}")
    endif()
endfunction()
# version_of(OUT DIR): what the build made from DIR says.
function(version_of out dir)
    execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${dir} -DPROJECT_VERSION=0.1
                            -P "${dir}/cmake/vekversion.cmake" ERROR_QUIET
                    OUTPUT_VARIABLE v OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(${out} "${v}" PARENT_SCOPE)
endfunction()
function(expect what got want)
    if(NOT got STREQUAL want)
        message(SEND_ERROR "${what}: '${got}', not '${want}'")
    endif()
endfunction()
function(newer what a b)
    if(DPKG)
        execute_process(COMMAND "${DPKG}" --compare-versions "${a}" gt "${b}" RESULT_VARIABLE rc)
    elseif(a VERSION_GREATER b OR a STRGREATER b)
        set(rc 0)
    endif()
    if(NOT rc EQUAL 0)
        message(SEND_ERROR "${what}: '${a}' is not newer than '${b}'")
    endif()
endfunction()
# commit(HASH_OUT DATE): a commit at that committer date (UTC).
function(commit out date)
    file(APPEND "${WORK}/repo/file" "${date}\n")
    git(add -A)
    set(ENV{GIT_COMMITTER_DATE} "${date}")
    git(commit -q -m "at ${date}")
    execute_process(COMMAND "${GIT}" rev-parse HEAD WORKING_DIRECTORY "${WORK}/repo"
                    OUTPUT_VARIABLE h OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(SUBSTRING "${h}" 0 8 h)
    set(${out} "${h}" PARENT_SCOPE)
endfunction()

git(init -q)
commit(first "2027-01-04T13:15:46Z")
version_of(v1 "${WORK}/repo")
expect("a commit's version" "${v1}" "0.1+git20270104.131546.${first}")
# Later the same day, on the next day, one second later: always newer,
# though the hash may be lower.
set(before "${v1}")
foreach(date "2027-01-04T13:15:47Z" "2027-01-04T20:00:00Z" "2027-01-05T00:00:00Z" "2027-02-01T09:09:09Z")
    commit(h "${date}")
    version_of(v "${WORK}/repo")
    newer("the commit of ${date}" "${v}" "${before}")
    set(before "${v}")
endforeach()
newer("any commit's build" "${v1}" "0.1")
newer("the project's next version" "0.2" "${before}")

execute_process(COMMAND "${GIT}" clone -q --depth 1 "file://${WORK}/repo" "${WORK}/shallow")
version_of(v "${WORK}/shallow")
expect("a shallow clone" "${v}" "${before}")

# The tarball: git archive fills in cmake/commit.txt.
file(MAKE_DIRECTORY "${WORK}/tarball")
execute_process(COMMAND "${GIT}" archive -o "${WORK}/src.tar" HEAD WORKING_DIRECTORY "${WORK}/repo")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${WORK}/src.tar" WORKING_DIRECTORY "${WORK}/tarball")
version_of(v "${WORK}/tarball")
expect("a tarball of git archive" "${v}" "${before}")
# Unpacked inside another work tree, it is still its own commit.
file(COPY "${WORK}/tarball/" DESTINATION "${WORK}/repo/sub")
version_of(v "${WORK}/repo/sub")
expect("a tarball inside another work tree" "${v}" "${before}")

# Neither git nor a filled-in file: the project's version.
file(COPY "${WORK}/repo/" DESTINATION "${WORK}/plain" PATTERN .git EXCLUDE)
version_of(v "${WORK}/plain")
expect("files without git" "${v}" "0.1")
# A .git that git cannot read (another owner's clone, a broken link).
file(WRITE "${WORK}/plain/.git" "gitdir: /nonexistent\n")
version_of(v "${WORK}/plain")
expect("a .git that git refuses" "${v}" "0.1")
