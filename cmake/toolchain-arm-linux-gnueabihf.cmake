# Cross build for 32-bit ARM Linux (armhf, as on the 32-bit Raspberry Pi OS)
# with Debian's g++-arm-linux-gnueabihf; the programs and tests run under
# qemu-user (Debian: qemu-user).
set(MSGPICK_CROSS_TRIPLET arm-linux-gnueabihf)
set(MSGPICK_CROSS_PROCESSOR arm)
set(MSGPICK_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
