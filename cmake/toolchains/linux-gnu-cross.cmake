# Shared part of the Debian cross toolchains: compilers from g++-<triple>, the
# target's libraries under /usr/<triple>, and target binaries run through
# qemu-user so that ctest (gtest discovery included) works on the build host.
# The including file sets QUOR_CROSS_TRIPLE, QUOR_CROSS_PROCESSOR and QUOR_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUOR_CROSS_PROCESSOR})

set(QUOR_CROSS_ROOT /usr/${QUOR_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${QUOR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUOR_CROSS_TRIPLE}-g++)
find_program(QUOR_CROSS_CXX_PATH ${CMAKE_CXX_COMPILER} NO_CACHE)
if(NOT QUOR_CROSS_CXX_PATH)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} not found: install g++-${QUOR_CROSS_TRIPLE}")
endif()

# Look for libraries, headers and CMake packages in the target's tree only, so
# that find_package(GTest) never settles on the build host's x86 GoogleTest; the
# tests then build GoogleTest for the target from its sources. Programs (nm,
# readelf, setpriv) are the build host's. A root given with -D (a staged
# install of libquor, say) is searched as well.
list(APPEND CMAKE_FIND_ROOT_PATH ${QUOR_CROSS_ROOT})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L makes qemu load the target's dynamic loader and libc from the cross tree.
find_program(QUOR_CROSS_QEMU_PATH ${QUOR_CROSS_QEMU})
if(NOT QUOR_CROSS_QEMU_PATH)
  message(FATAL_ERROR "${QUOR_CROSS_QEMU} not found: install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUOR_CROSS_QEMU_PATH} -L ${QUOR_CROSS_ROOT})
