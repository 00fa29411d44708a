# Makes the C++ array NAME of file IN (with a closing NUL) in OUT, so a
# program carries the file built in.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\nextern const char ${NAME}[];\nconst char ${NAME}[] = {${bytes}0x00};\n")
