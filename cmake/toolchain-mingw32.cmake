# Cross toolchain for the 32-bit Windows build (Debian's mingw-w64, posix
# thread model so that the C++ runtime has std::thread and std::mutex). The
# same file is installed as share/kel/toolchain-i686-w64-mingw32.cmake for
# engine authors' projects; what differs between the two places is below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KEL_MINGW i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KEL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KEL_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KEL_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
  # In the source tree: Windows programs that the build runs (tests) run
  # under Wine.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
else()
  # Installed, in PREFIX/share/kel: find_package searches only the root
  # paths, so the prefix that holds this file is one, and find_package(Kel)
  # finds it there.
  get_filename_component(KEL_TOOLCHAIN_PREFIX ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KEL_TOOLCHAIN_PREFIX})
endif()
