# The build-time key reader: it must accept what vekkey_load accepts and stop
# the build on what vekkey_load refuses, with the same message.
#   cmake -DGENKEY=cmake/genkey.cmake -DWORK=<scratch dir> -P test_genkey.cmake

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# The test key of test_vekkey.cpp, one number a line: multiplier 3 on line 2,
# then entry i (i * 257) on line i + 3; line_no, when given, reads new_text.
function(key_text out)
    set(line_no ${ARGV1})
    set(new_text "${ARGV2}")
    set(text "")
    foreach(n RANGE 1 258)
        if(n EQUAL line_no)
            string(APPEND text "${new_text}\n")
        elseif(n EQUAL 1)
            string(APPEND text "# test key\n")
        elseif(n EQUAL 2)
            string(APPEND text "3\n")
        else()
            math(EXPR v "(${n} - 3) * 257")
            string(APPEND text "${v}\n")
        endif()
    endforeach()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Sets rc and err (white space squeezed: CMake wraps long messages).
function(run name text)
    file(WRITE "${WORK}/${name}.key" "${text}")
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DIN=${WORK}/${name}.key"
                            "-DOUT=${WORK}/${name}.inc" -P "${GENKEY}"
                    RESULT_VARIABLE code ERROR_VARIABLE msg)
    string(REGEX REPLACE "[ \n]+" " " msg "${msg}")
    set(rc ${code} PARENT_SCOPE)
    set(err "${msg}" PARENT_SCOPE)
endfunction()

function(expect_refusal name text message)
    run(${name} "${text}")
    string(REGEX REPLACE "[ \n]+" " " message "${WORK}/${name}.key${message}")
    string(FIND "${err}" "${message}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
        message(SEND_ERROR "${name}: expected \"${message}\", got: ${err}")
    endif()
endfunction()

key_text(text)
run(good "${text}")
file(READ "${WORK}/good.inc" inc)
if(NOT rc EQUAL 0 OR NOT inc MATCHES "\n    3u,\n    {\n        0u, 257u," OR
   NOT inc MATCHES " 65535u,\n    },\n}\n$")
    message(SEND_ERROR "good key: ${err}\n${inc}")
endif()

# Other notations, white space and comments that trouble CMake lists.
string(ASCII 11 vt)
string(ASCII 12 ff)
string(REPLACE "\n3\n" "\n0x3#glued\n" text "${text}")
string(REPLACE "\n257\n" "\n\t0X101${vt}${ff}\r # [;comment\\ \${x}\n" text "${text}")
run(notations "${text}")
file(READ "${WORK}/notations.inc" notations_inc)
if(NOT rc EQUAL 0 OR NOT notations_inc MATCHES "\n    3u,\n    {\n        0u, 257u,")
    message(SEND_ERROR "notations: ${err}")
endif()

expect_refusal(empty "" ": 0 numbers, expected 257")
key_text(text 258 "")
expect_refusal(few "${text}" ": 256 numbers, expected 257")
key_text(text 258 "65535 7")
expect_refusal(many "${text}" ":258: more than 257 numbers")
key_text(text 12 "65536")
expect_refusal(big "${text}" ":12: entry 9 is 65536 or more")
key_text(text 12 "0x0010000")
expect_refusal(big_hex "${text}" ":12: entry 9 is 65536 or more")
key_text(text 12 "99999999999999999999999")
expect_refusal(huge "${text}" ":12: entry 9 is 65536 or more")
key_text(text 2 "4294967296")
expect_refusal(multiplier "${text}" ":2: the multiplier is 2^32 or more")
key_text(text 20 "0x303")
expect_refusal(duplicate "${text}" ":20: entry 17 repeats entry 3 (line 6)")
key_text(text 12 "010")
expect_refusal(octal "${text}" ":12: the 11th number has a leading zero (C would read it as octal)")
foreach(tok IN ITEMS abc -1 1.5 0x 0xg1 12u)
    key_text(text 7 "${tok}")
    expect_refusal(token_${tok} "${text}"
                   ":7: the 6th number is not an integer (decimal, or hexadecimal with 0x)")
endforeach()

# The count in words, on one line: n - 1 good numbers, then a bad one.
foreach(nth IN ITEMS 1st 2nd 3rd 4th 11th 12th 13th 21st 22nd 23rd
                     101st 111th 112th 113th 257th)
    string(REGEX REPLACE "[a-z]+$" "" n "${nth}")
    set(text "")
    math(EXPR last "${n} - 2")
    if(last GREATER_EQUAL 0)
        foreach(i RANGE ${last})
            string(APPEND text "${i} ")
        endforeach()
    endif()
    expect_refusal(nth_${n} "${text}x\n"
                   ":1: the ${nth} number is not an integer (decimal, or hexadecimal with 0x)")
endforeach()
