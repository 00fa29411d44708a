# cmake --install puts the peers' example configurations where the peers and
# their units read them, /etc/vekctrl, under the default prefix /usr/local as
# under /usr; a staging prefix keeps them inside the stage; a reinstall keeps
# an edited one.
#   cmake -DBUILD=<build dir> -DWORK=<scratch dir> "-DPEERS=vekmqtt;vekweb" -P test_install.cmake

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# Installs the build with prefix into the tree root (DESTDIR).
function(install_into root prefix)
    set(ENV{DESTDIR} "${root}")
    execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cmake --install --prefix ${prefix} failed: ${out}")
    endif()
endfunction()

function(expect_file path)
    if(NOT EXISTS "${path}")
        message(SEND_ERROR "missing: ${path}")
    endif()
endfunction()
function(expect_none path)
    if(EXISTS "${path}")
        message(SEND_ERROR "installed, where nothing reads it: ${path}")
    endif()
endfunction()

foreach(prefix /usr/local /usr)
    set(root "${WORK}/root${prefix}")
    install_into("${root}" "${prefix}")
    foreach(peer IN LISTS PEERS)
        expect_file("${root}/etc/vekctrl/${peer}.toml")
        file(READ "${root}/etc/vekctrl/${peer}.toml" text)
        if(NOT text MATCHES "/etc/vekctrl/")
            message(SEND_ERROR "${peer}.toml does not look like the example")
        endif()
    endforeach()
    expect_none("${root}/usr/local/etc")
    expect_none("${root}/usr/etc")
endforeach()

# A reinstall keeps what the administrator made of the file.
set(root "${WORK}/root/usr/local")
foreach(peer IN LISTS PEERS)
    file(WRITE "${root}/etc/vekctrl/${peer}.toml" "# edited\n")
endforeach()
install_into("${root}" /usr/local)
foreach(peer IN LISTS PEERS)
    file(READ "${root}/etc/vekctrl/${peer}.toml" text)
    if(NOT text STREQUAL "# edited\n")
        message(SEND_ERROR "a reinstall replaced the edited ${peer}.toml")
    endif()
endforeach()

# A staging prefix (scripts/test-target's) holds everything inside the stage.
set(root "${WORK}/stage")
install_into("${root}" /stage)
foreach(peer IN LISTS PEERS)
    expect_file("${root}/stage/etc/vekctrl/${peer}.toml")
endforeach()
expect_none("${root}/etc")
expect_none("${root}/usr")
