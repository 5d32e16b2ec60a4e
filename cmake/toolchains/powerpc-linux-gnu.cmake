# 32-bit big-endian PowerPC Linux (glibc), the device's processor family.
set(QUOR_CROSS_TRIPLE powerpc-linux-gnu)
set(QUOR_CROSS_PROCESSOR powerpc)
set(QUOR_CROSS_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
