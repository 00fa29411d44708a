# Every 32-bit Raspberry Pi, from the ARMv6 Pi 1, Zero and Zero W up: ARMv6
# code from Debian's armel cross compiler, linked statically, so the programs
# run whatever C library the system has (Raspberry Pi OS, Debian armel or
# armhf). Tested under qemu-user on the Pi 1's and Zero's ARM1176, which
# traps any newer instruction that runs.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VEK_TRIPLET arm-linux-gnueabi)
set(VEK_QEMU qemu-arm)
set(VEK_CPU arm1176)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# ARM code, not Thumb: the ARM1176 has only the first Thumb. The VFP unit
# that every ARMv6 Pi has, in armel's calling convention (floating point
# passed in integer registers, as the C and C++ libraries expect): a refresh
# pass with inputs debouncing takes a quarter less time under qemu.
# A 64-bit time_t keeps the wall clock right past January 2038; glibc only
# allows it together with 64-bit file offsets. clock_t stays 32 bits.
set(vek_armv6_flags
    "-march=armv6 -marm -mfpu=vfp -mfloat-abi=softfp -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${vek_armv6_flags}")
set(CMAKE_CXX_FLAGS_INIT "${vek_armv6_flags}")

# The C and C++ runtimes linked in, also into the test programs, so the suite
# tests the code that ships.
set(VEKCTRL_STATIC ON CACHE BOOL "Link the programs statically")

# Static programs need nothing from the sysroot: without -L, one that is not
# static fails to start, as it would on a Pi with another C library.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEK_QEMU} -cpu ${VEK_CPU})
