# What `cmake --install` puts under the prefix: the shared object with its
# links, the headers under include/larkspin/, larkspin.pc, and the CMake
# package (find_package(larkspin) giving larkspin::larkspin).
set(LARKSPIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/larkspin)

install(TARGETS larkspin EXPORT larkspin-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/larkspin)

# The prefix is derived from where the file lies, so `cmake --install --prefix`
# works without reconfiguring.
file(RELATIVE_PATH LARKSPIN_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(${PROJECT_SOURCE_DIR}/cmake/larkspin.pc.in larkspin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/larkspin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(CMakePackageConfigHelpers)
install(EXPORT larkspin-targets NAMESPACE larkspin:: DESTINATION ${LARKSPIN_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/larkspin-config.cmake.in
  ${PROJECT_BINARY_DIR}/larkspin-config.cmake
  INSTALL_DESTINATION ${LARKSPIN_CMAKE_DIR})
# The shared object's name changes with the major version, so only that
# has to match.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/larkspin-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/larkspin-config.cmake
  ${PROJECT_BINARY_DIR}/larkspin-config-version.cmake
  DESTINATION ${LARKSPIN_CMAKE_DIR})
