# Part of the host build's install (KelInstall.cmake): installs the sdk
# component of the Windows build KEL_WINDOWS_SDK_BUILD into the prefix this
# install writes to.
if(NOT EXISTS "${KEL_WINDOWS_SDK_BUILD}/cmake_install.cmake")
  message(FATAL_ERROR "no Windows build in ${KEL_WINDOWS_SDK_BUILD} for the SDK's Windows "
    "libraries: build the windows preset first")
endif()
# CPack stages through DESTDIR; the inner install takes the whole path
# instead, so that it is applied once.
set(kel_sdk_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR
    ${CMAKE_COMMAND} --install ${KEL_WINDOWS_SDK_BUILD} --component sdk --prefix ${kel_sdk_prefix}
  RESULT_VARIABLE kel_sdk_result)
if(NOT kel_sdk_result EQUAL 0)
  message(FATAL_ERROR "installing the SDK of ${KEL_WINDOWS_SDK_BUILD} failed: ${kel_sdk_result}")
endif()
