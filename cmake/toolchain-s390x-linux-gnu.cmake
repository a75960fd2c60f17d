# Cross build for 64-bit IBM Z Linux (s390x) with Debian's g++-s390x-linux-gnu:
# a big-endian machine, on which the suite proves that nothing depends on
# byte order. The programs and tests run under qemu-user (Debian: qemu-user).
set(MSGPICK_CROSS_TRIPLET s390x-linux-gnu)
set(MSGPICK_CROSS_PROCESSOR s390x)
set(MSGPICK_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
