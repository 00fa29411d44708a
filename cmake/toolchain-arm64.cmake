# 64-bit ARM Linux: Debian arm64, or 64-bit Raspberry Pi OS on a Pi 3, 4, 5 or
# Zero 2 W. Built with Debian's cross compiler, tested under qemu-user on the
# Pi 3's (and Zero 2 W's) processor, the oldest 64-bit Pi, so code that needs
# a newer one fails the tests.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VEK_TRIPLET aarch64-linux-gnu)
set(VEK_QEMU qemu-aarch64)
set(VEK_CPU cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
