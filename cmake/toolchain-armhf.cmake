# 32-bit ARM Linux: Debian armhf, or 32-bit Raspberry Pi OS on a Pi 2 or
# later. Debian's armhf code is ARMv7, which the ARMv6 Pi 1 and Zero lack.
# Built with Debian's cross compiler, tested under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# A 64-bit time_t keeps the wall clock right past January 2038; glibc only
# allows it together with 64-bit file offsets. clock_t stays 32 bits.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")

# Target headers and libraries only; host programs (qemu, python) from PATH.
# Prefixes given in CMAKE_PREFIX_PATH (the cross-built GoogleTest) are
# searched as they are, beside the sysroot.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under qemu-user, started directly: no binfmt_misc needed.
# Its processor is the Pi 2's, so code that needs a newer one fails the tests.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu cortex-a7 -L /usr/arm-linux-gnueabihf)
