# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; the
# programs and tests run under qemu-user (Debian: qemu-user).
set(MSGPICK_CROSS_TRIPLET aarch64-linux-gnu)
set(MSGPICK_CROSS_PROCESSOR aarch64)
set(MSGPICK_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
