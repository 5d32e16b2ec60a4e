# Read before project(): a build program or compiler that is missing is named
# by the Debian package that brings it, where CMake itself would only say that
# it found none.
if(CMAKE_GENERATOR MATCHES "^Ninja" AND NOT CMAKE_MAKE_PROGRAM)
  find_program(QUOR_NINJA NAMES ninja ninja-build)
  if(NOT QUOR_NINJA)
    message(FATAL_ERROR "Ninja not found: install ninja-build")
  endif()
endif()
# Cross toolchain files check their own compilers.
if(NOT CMAKE_TOOLCHAIN_FILE)
  foreach(lang C CXX)
    set(compiler "${CMAKE_${lang}_COMPILER}")
    if(compiler)
      find_program(QUOR_${lang}_COMPILER_PATH NAMES ${compiler} NO_CACHE)
      if(NOT QUOR_${lang}_COMPILER_PATH)
        get_filename_component(name "${compiler}" NAME)
        string(REGEX REPLACE "^clang.*" "clang" package "${name}")
        message(FATAL_ERROR "${name} not found: install ${package}")
      endif()
    endif()
  endforeach()
endif()
