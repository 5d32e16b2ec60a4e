# x86_64 Linux on musl instead of glibc, compiled by clang. Debian's clang knows
# the target but looks for its C library where glibc lives, so the build tree
# gets a system root of its own that holds musl's headers and libraries alone:
# nothing of glibc, nor of gcc's installation for it, is in view. compiler-rt
# stands in for libgcc, no unwinder is linked (the library has no exceptions),
# and no C++ library (Debian's is built for glibc only). Only the library and
# the stand-ins build this way; the tool and the tests need the C++ library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-linux-musl)
set(CMAKE_CXX_COMPILER_TARGET x86_64-linux-musl)

# The root is made once, in the build tree; CMake's test projects are handed its path.
set(QUOR_MUSL_INCLUDE /usr/include/x86_64-linux-musl)
set(QUOR_MUSL_LIB /usr/lib/x86_64-linux-musl)
if(NOT QUOR_MUSL_SYSROOT)
  if(NOT EXISTS ${QUOR_MUSL_INCLUDE}/stdio.h OR NOT EXISTS ${QUOR_MUSL_LIB}/libc.so)
    message(FATAL_ERROR "musl's headers or libraries are missing (Debian packages musl-dev and musl-tools)")
  endif()
  set(QUOR_MUSL_SYSROOT ${CMAKE_BINARY_DIR}/musl-sysroot)
  file(MAKE_DIRECTORY ${QUOR_MUSL_SYSROOT}/usr)
  foreach(dir include lib)
    if(NOT EXISTS ${QUOR_MUSL_SYSROOT}/usr/${dir})
      string(TOUPPER ${dir} upper)
      file(CREATE_LINK ${QUOR_MUSL_${upper}} ${QUOR_MUSL_SYSROOT}/usr/${dir} SYMBOLIC)
    endif()
  endforeach()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUOR_MUSL_SYSROOT)
set(CMAKE_SYSROOT ${QUOR_MUSL_SYSROOT})

set(CMAKE_C_FLAGS_INIT "--gcc-toolchain=${QUOR_MUSL_SYSROOT}")
set(CMAKE_CXX_FLAGS_INIT "--gcc-toolchain=${QUOR_MUSL_SYSROOT}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "--rtlib=compiler-rt --unwindlib=none -nostdlib++")
endforeach()
