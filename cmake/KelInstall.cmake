# What `cmake --install` adds beside kelpack's own rules (tools/kelpack):
# find_package(Kel) for users' projects, and CPack's Debian package of it all.
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KelConfig.cmake
  INSTALL_DESTINATION ${KEL_CONFIG_DESTINATION}
  PATH_VARS CMAKE_INSTALL_BINDIR KEL_DATA_DESTINATION)
# Before 1.0 a minor release may change what kel_add_setup_package takes.
# One prefix serves a 64-bit host's kelpack and a 32-bit mingw engine's SDK,
# so the version is no claim about the consumer's pointer size: the config
# offers each part where it fits.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/KelConfig.cmake ${PROJECT_BINARY_DIR}/KelConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/KelSetupPackage.cmake
  DESTINATION ${KEL_CONFIG_DESTINATION})

# The SDK for Windows engines comes from the Windows build: the host's
# install (and so its .deb) takes that build's sdk component into the same
# prefix, so one prefix holds kelpack and what a mingw engine links.
if(NOT WIN32 AND KEL_WINDOWS_BUILD_DIR)
  install(CODE "set(KEL_WINDOWS_SDK_BUILD \"${KEL_WINDOWS_BUILD_DIR}\")" COMPONENT sdk)
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KelInstallWindowsSdk.cmake COMPONENT sdk)
endif()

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
