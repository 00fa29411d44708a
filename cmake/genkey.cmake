# Turns the shipped key file into the initializer of the built-in key:
#   cmake -DIN=etc/vekctrl.key -DOUT=gen/vekhash_key.inc -P cmake/genkey.cmake
# A script rather than a host-built program, so that cross builds work. It
# accepts exactly what vekkey_load accepts, with the same messages.

if(NOT DEFINED IN OR NOT DEFINED OUT)
    message(FATAL_ERROR "usage: cmake -DIN=<key file> -DOUT=<include file> -P genkey.cmake")
endif()
if(NOT EXISTS "${IN}")
    message(FATAL_ERROR "${IN}: cannot open: No such file or directory")
endif()
file(READ "${IN}" text)

# The six white-space characters; CMake strings have no escapes for \v and \f.
string(ASCII 11 vt)
string(ASCII 12 ff)
set(space_class "[ \t\r\n${vt}${ff}]")

set(count 0)
# cut_first(VAR SEP OUT): moves the part of VAR before its first SEP into OUT
# and leaves in VAR what follows that SEP (nothing, when there is no SEP).
function(cut_first var sep out)
    string(FIND "${${var}}" "${sep}" at)
    if(at EQUAL -1)
        set(${out} "${${var}}" PARENT_SCOPE)
        set(${var} "" PARENT_SCOPE)
    else()
        string(SUBSTRING "${${var}}" 0 ${at} head)
        math(EXPR next "${at} + 1")
        string(SUBSTRING "${${var}}" ${next} -1 rest)
        set(${out} "${head}" PARENT_SCOPE)
        set(${var} "${rest}" PARENT_SCOPE)
    endif()
endfunction()

set(numbers "")
set(seen "")
set(seen_lines "")
set(line_no 0)
while(NOT text STREQUAL "")
    # Cut one line off the front without turning the text into a CMake list,
    # which would trip over ';' and '[' in comments.
    math(EXPR line_no "${line_no} + 1")
    cut_first(text "\n" line)
    string(FIND "${line}" "#" hash_at)
    if(NOT hash_at EQUAL -1)
        string(SUBSTRING "${line}" 0 ${hash_at} line)
    endif()
    string(REGEX REPLACE "${space_class}+" " " line "${line}")
    string(STRIP "${line}" line)

    while(NOT line STREQUAL "")
        cut_first(line " " tok)
        set(where "${IN}:${line_no}")
        # Messages name positions only: a bad token may be a mistyped key value.
        math(EXPR nth "${count} + 1")
        math(EXPR nth_100 "${nth} % 100")
        math(EXPR nth_10 "${nth} % 10")
        if(nth_100 GREATER_EQUAL 11 AND nth_100 LESS_EQUAL 13)
            set(nth "${nth}th")
        elseif(nth_10 EQUAL 1)
            set(nth "${nth}st")
        elseif(nth_10 EQUAL 2)
            set(nth "${nth}nd")
        elseif(nth_10 EQUAL 3)
            set(nth "${nth}rd")
        else()
            set(nth "${nth}th")
        endif()

        if(count EQUAL 257)
            message(FATAL_ERROR "${where}: more than 257 numbers")
        endif()
        if(tok MATCHES "^0[xX][0-9a-fA-F]+$")
            string(REGEX REPLACE "^0[xX]0*" "" digits "${tok}")
            string(LENGTH "${digits}" ndigits)
            set(big OFF)
            if(ndigits GREATER 8)
                set(big ON)
            elseif(ndigits EQUAL 0)
                set(value 0)
            else()
                math(EXPR value "0x${digits}")
            endif()
        elseif(tok MATCHES "^(0|[1-9][0-9]*)$")
            string(LENGTH "${tok}" ndigits)
            set(big OFF)
            if(ndigits GREATER 10)
                set(big ON)
            else()
                math(EXPR value "${tok}")
            endif()
        elseif(tok MATCHES "^0[0-9]+$")
            message(FATAL_ERROR
                    "${where}: the ${nth} number has a leading zero (C would read it as octal)")
        else()
            message(FATAL_ERROR
                    "${where}: the ${nth} number is not an integer (decimal, or hexadecimal with 0x)")
        endif()

        if(count EQUAL 0)
            if(big OR value GREATER 4294967295)
                message(FATAL_ERROR "${where}: the multiplier is 2^32 or more")
            endif()
        else()
            math(EXPR entry "${count} - 1")
            if(big OR value GREATER 65535)
                message(FATAL_ERROR "${where}: entry ${entry} is 65536 or more")
            endif()
            list(FIND seen "${value}" dup)
            if(NOT dup EQUAL -1)
                list(GET seen_lines ${dup} dup_line)
                message(FATAL_ERROR
                        "${where}: entry ${entry} repeats entry ${dup} (line ${dup_line})")
            endif()
            list(APPEND seen "${value}")
            list(APPEND seen_lines "${line_no}")
        endif()
        list(APPEND numbers "${value}")
        math(EXPR count "${count} + 1")
    endwhile()
endwhile()

if(NOT count EQUAL 257)
    message(FATAL_ERROR "${IN}: ${count} numbers, expected 257")
endif()

list(POP_FRONT numbers multiplier)
set(body "")
set(col 0)
foreach(value IN LISTS numbers)
    if(col EQUAL 0)
        string(APPEND body "       ")
    endif()
    string(APPEND body " ${value}u,")
    math(EXPR col "(${col} + 1) % 8")
    if(col EQUAL 0)
        string(APPEND body "\n")
    endif()
endforeach()

get_filename_component(key_name "${IN}" NAME)
file(WRITE "${OUT}"
     "// Generated from ${key_name} by cmake/genkey.cmake: edit the key file instead.\n"
     "{\n"
     "    ${multiplier}u,\n"
     "    {\n"
     "${body}"
     "    },\n"
     "}\n")
