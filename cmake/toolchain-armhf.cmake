# 32-bit ARM Linux: Debian armhf, or 32-bit Raspberry Pi OS on a Pi 2 or
# later. Debian's armhf code is ARMv7, which the ARMv6 Pi 1 and Zero lack.
# Built with Debian's cross compiler, tested under qemu-user on the Pi 2's
# processor, so code that needs a newer one fails the tests.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VEK_TRIPLET arm-linux-gnueabihf)
set(VEK_QEMU qemu-arm)
set(VEK_CPU cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# A 64-bit time_t keeps the wall clock right past January 2038; glibc only
# allows it together with 64-bit file offsets. clock_t stays 32 bits. (The
# project sets these for every 32-bit build; here they reach GoogleTest too.)
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
