# What `cmake --install` puts under the prefix: the shared object with its
# links, the headers under include/larkspin-MAJOR/larkspin/, larkspin.pc,
# and the CMake package (find_package(larkspin) giving larkspin::larkspin).
set(LARKSPIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/larkspin)

install(TARGETS larkspin EXPORT larkspin-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${LARKSPIN_INSTALL_INCLUDEDIR})

# larkspin.pc names its prefix literally, as GLib's does (pkg-config's
# --define-prefix relocates it). That prefix is the one the install is made
# to, `cmake --install --prefix` included, so the file is finished at
# install time, straight into its place: installs to two prefixes at once
# (the consumer tests) share nothing in the build folder. Everything else in
# it is filled in now, and the prefix's placeholder left as it is.
set(LARKSPIN_PC_PREFIX "@LARKSPIN_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/larkspin.pc.in larkspin.pc.in @ONLY)
install(CODE "
  get_filename_component(LARKSPIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  set(larkspin_pc \"\${LARKSPIN_PC_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/larkspin.pc\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${larkspin_pc}\")
  configure_file(\"${PROJECT_BINARY_DIR}/larkspin.pc.in\" \"\$ENV{DESTDIR}\${larkspin_pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${larkspin_pc}\")")

include(CMakePackageConfigHelpers)
install(EXPORT larkspin-targets NAMESPACE larkspin:: DESTINATION ${LARKSPIN_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/larkspin-config.cmake.in
  ${PROJECT_BINARY_DIR}/larkspin-config.cmake
  INSTALL_DESTINATION ${LARKSPIN_CMAKE_DIR})
# From 1.0 on, the shared object's name changes with the major version, so
# only that has to match. Before 1.0 a minor version may change the ABI
# (the shared object is then still .so.0): only the same minor one does.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(larkspin_compatibility SameMinorVersion)
else()
  set(larkspin_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/larkspin-config-version.cmake
  COMPATIBILITY ${larkspin_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/larkspin-config.cmake
  ${PROJECT_BINARY_DIR}/larkspin-config-version.cmake
  DESTINATION ${LARKSPIN_CMAKE_DIR})
