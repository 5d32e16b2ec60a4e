# 32-bit big-endian MIPS Linux (glibc), a second big-endian target with other
# alignment and calling-convention rules than PowerPC.
set(QUOR_CROSS_TRIPLE mips-linux-gnu)
set(QUOR_CROSS_PROCESSOR mips)
set(QUOR_CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
