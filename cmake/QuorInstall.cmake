# What `cmake --install` puts on the system: libquor.so, its header, the two
# platform stand-ins with theirs, a CMake package (find_package(quor) giving
# quor::quor) and a pkg-config file. The tool and the man pages install
# themselves from their own directories.
include(CMakePackageConfigHelpers)

set(QUOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quor)

# The platform libraries are installed beside libquor.so: it finds them there
# at run time, and so does the linker of an application that names only -lquor.
set_target_properties(quor PROPERTIES INSTALL_RPATH "\$ORIGIN")

install(TARGETS quor clockgettime balloc
  EXPORT quorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/quor.h
  ${PROJECT_SOURCE_DIR}/platform/clockgettime.h
  ${PROJECT_SOURCE_DIR}/platform/balloc.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT quorTargets
  NAMESPACE quor::
  DESTINATION ${QUOR_CMAKE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/quorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorConfig.cmake
  INSTALL_DESTINATION ${QUOR_CMAKE_DIR})
# The interface only grows within a major version.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/quorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quorConfig.cmake
  ${PROJECT_BINARY_DIR}/quorConfigVersion.cmake
  DESTINATION ${QUOR_CMAKE_DIR})

# pkg-config wants absolute directories; GNUInstallDirs gives relative ones
# unless the user set them absolute.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QUOR_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QUOR_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quor.pc.in ${PROJECT_BINARY_DIR}/quor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
