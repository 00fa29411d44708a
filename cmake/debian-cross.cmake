# What both ARM toolchain files share: Debian's cross compiler for
# VEK_TRIPLET, its libraries as the sysroot, and qemu-user VEK_QEMU with
# processor VEK_CPU to run test programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VEK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VEK_TRIPLET}-g++)

# Target headers and libraries only; host programs (qemu, python) from PATH.
# Prefixes given in CMAKE_PREFIX_PATH (the cross-built GoogleTest) are
# searched as they are, beside the sysroot.
set(CMAKE_FIND_ROOT_PATH /usr/${VEK_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under qemu-user, started directly: no binfmt_misc needed.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEK_QEMU} -cpu ${VEK_CPU} -L /usr/${VEK_TRIPLET})
