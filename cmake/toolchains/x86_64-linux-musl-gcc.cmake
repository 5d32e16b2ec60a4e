# x86_64 Linux on musl instead of glibc, compiled by gcc through musl-gcc: its
# musl-gcc's own compiler settings put musl's headers and the compiler's own in place of glibc's, and link
# musl's start files, its libc.so and a static libgcc. The same driver compiles
# the C++ sources (by their suffix) and, unlike g++, links no C++ library: the
# library needs none, and Debian's is built for glibc only. Only the library and
# the stand-ins build this way; the tool and the tests need the C++ library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(QUOR_MUSL_GCC musl-gcc REQUIRED)
set(CMAKE_C_COMPILER ${QUOR_MUSL_GCC})
set(CMAKE_CXX_COMPILER ${QUOR_MUSL_GCC})
