# The version every program says (--version) and every package carries: the
# project's, then the commit's time (UTC) and hash, so that each commit's
# build is newer than the one before in Debian's order, in a shallow clone
# too: 0.1+git20270104.131546.98d774d2.
#   vek_version(OUT PROJECT_VERSION SOURCE_DIR)
# The commit comes from git when SOURCE_DIR is the top of a work tree, else
# from cmake/commit.txt as `git archive` fills it in (a release tarball);
# without either the version is the project's alone, older than any build
# from git, so that such a build never hides a newer one.
# As a script: cmake -DSOURCE_DIR=DIR -DPROJECT_VERSION=V -P vekversion.cmake
# prints the version.

function(vek_version out project_version source_dir)
    set(commit "")
    set(why "")
    find_program(VEK_GIT git)
    if(VEK_GIT AND EXISTS "${source_dir}/.git")
        execute_process(COMMAND "${VEK_GIT}" -C "${source_dir}" log -1 --format=%ct\ %H
                        OUTPUT_VARIABLE commit ERROR_VARIABLE why
                        RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT rc EQUAL 0)
            string(STRIP "${why}" why)
            set(commit "")
        endif()
    endif()
    if(NOT commit MATCHES "^[0-9]+ [0-9a-f]+$" AND EXISTS "${source_dir}/cmake/commit.txt")
        file(STRINGS "${source_dir}/cmake/commit.txt" commit REGEX "^[0-9]+ [0-9a-f]+$" LIMIT_COUNT 1)
    endif()
    if(NOT commit MATCHES "^([0-9]+) ([0-9a-f]+)$")
        if(why)
            set(why ": git says ${why}")
        endif()
        set(level STATUS)
        if(CMAKE_SCRIPT_MODE_FILE)
            set(level NOTICE) # standard error, beside the version printed
        endif()
        message(${level} "vekctrl: no commit found in ${source_dir}${why}; version ${project_version}")
        set(${out} "${project_version}" PARENT_SCOPE)
        return()
    endif()
    set(epoch ${CMAKE_MATCH_1})
    string(SUBSTRING "${CMAKE_MATCH_2}" 0 8 hash)
    # string(TIMESTAMP) shows SOURCE_DATE_EPOCH when it is set.
    set(saved "$ENV{SOURCE_DATE_EPOCH}")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    string(TIMESTAMP when "%Y%m%d.%H%M%S" UTC)
    set(ENV{SOURCE_DATE_EPOCH} "${saved}")
    set(${out} "${project_version}+git${when}.${hash}" PARENT_SCOPE)
endfunction()

# A new commit or another branch checked out configures again, so that a
# build never says the version of an older commit.
function(vek_version_watch source_dir)
    if(NOT VEK_GIT OR NOT EXISTS "${source_dir}/.git")
        return()
    endif()
    execute_process(COMMAND "${VEK_GIT}" -C "${source_dir}" rev-parse --git-path HEAD
                            --git-path packed-refs --symbolic-full-name HEAD
                    WORKING_DIRECTORY "${source_dir}"
                    OUTPUT_VARIABLE paths ERROR_QUIET RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        return()
    endif()
    string(REPLACE "\n" ";" paths "${paths}")
    list(POP_BACK paths ref)
    if(ref MATCHES "^refs/")
        execute_process(COMMAND "${VEK_GIT}" -C "${source_dir}" rev-parse --git-path ${ref}
                        WORKING_DIRECTORY "${source_dir}"
                        OUTPUT_VARIABLE ref_path ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        list(APPEND paths "${ref_path}")
    endif()
    foreach(p IN LISTS paths)
        get_filename_component(p "${p}" ABSOLUTE BASE_DIR "${source_dir}")
        if(EXISTS "${p}")
            set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${p}")
        endif()
    endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    vek_version(v "${PROJECT_VERSION}" "${SOURCE_DIR}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${v}")
endif()
