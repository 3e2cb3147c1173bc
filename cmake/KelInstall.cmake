# What `cmake --install` adds beside kelpack's own rules (tools/kelpack):
# find_package(Kel) for users' projects, and CPack's Debian package of it all.
include(CMakePackageConfigHelpers)
set(KEL_CONFIG_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kel)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KelConfig.cmake
  INSTALL_DESTINATION ${KEL_CONFIG_DESTINATION}
  PATH_VARS CMAKE_INSTALL_BINDIR KEL_DATA_DESTINATION)
# Before 1.0 a minor release may change what kel_add_setup_package takes.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KelConfig.cmake ${CMAKE_BINARY_DIR}/KelConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/KelSetupPackage.cmake
  DESTINATION ${KEL_CONFIG_DESTINATION})

if(NOT WIN32)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME kelpack)
  set(CPACK_PACKAGE_VENDOR "KEL")
  set(CPACK_PACKAGE_CONTACT "KEL developers <kel@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "builds Windows setup packages: kelpack, the KEL loader and its default engine")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY kel)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  # The libraries kelpack links (liblzma, toml++, the C++ runtime), as
  # dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  include(CPack)
endif()
