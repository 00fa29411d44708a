# 64-bit ARM Linux: Debian arm64, or 64-bit Raspberry Pi OS on a Pi 3, 4, 5 or
# Zero 2 W. Built with Debian's cross compiler, tested under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Target headers and libraries only; host programs (qemu, python) from PATH.
# Prefixes given in CMAKE_PREFIX_PATH (the cross-built GoogleTest) are
# searched as they are, beside the sysroot.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under qemu-user, started directly: no binfmt_misc needed.
# Its processor is the Pi 3's (and Zero 2 W's), the oldest 64-bit Pi, so code
# that needs a newer one fails the tests.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu cortex-a53 -L /usr/aarch64-linux-gnu)
