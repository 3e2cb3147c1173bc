# The engine SDK for Windows, installed for a mingw project of an engine
# author: its libraries and what they need, and Kel::sdk over them, which
# KelConfig.cmake offers to a 32-bit Windows project.

# Everything that linking TARGET takes, in link order (each item before the
# ones it needs), in OUT: the static libraries of this build as targets,
# imported libraries as their files, system libraries as their names. For the
# installed SDK, whose consumers link it without our targets.
function(kel_link_closure target out)
  set(order "")
  set(visiting "")
  # Depth first; an item goes in front once everything it needs is in.
  function(kel_link_closure_visit item)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(item MATCHES "\\$<")
      message(FATAL_ERROR "kel_link_closure: ${item} is a generator expression it cannot follow")
    endif()
    if(item IN_LIST order)
      return()
    endif()
    if(TARGET ${item})
      if(item IN_LIST visiting)
        message(FATAL_ERROR "kel_link_closure: ${item} links itself through ${visiting}")
      endif()
      list(APPEND visiting ${item})
      set(visiting ${visiting} PARENT_SCOPE)
      get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
      if(links)
        foreach(link IN LISTS links)
          kel_link_closure_visit(${link})
        endforeach()
      endif()
    endif()
    list(PREPEND order ${item})
    set(order ${order} PARENT_SCOPE)
  endfunction()
  kel_link_closure_visit(${target})
  set(${out} ${order} PARENT_SCOPE)
endfunction()

# Installs every library that linking TARGET takes (liblzma and the tables
# included) into lib/TRIPLET, a folder of its own so that the host's in lib/
# stay apart, the file that declares Kel::sdk over them in link order
# (KelSdk.cmake.in), and the toolchain file that finds this prefix; all in
# the component sdk, which the host build's install takes in too.
function(kel_install_mingw_sdk target triplet)
  set(libdir lib/${triplet})
  kel_link_closure(${target} closure)
  set(links "")
  foreach(item IN LISTS closure)
    if(NOT TARGET ${item})
      # A system library (kernel32, ...): the consumer's toolchain has it.
      string(APPEND links "  ${item}\n")
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    if(NOT type STREQUAL "STATIC_LIBRARY")
      message(FATAL_ERROR "${target} links ${item}, a ${type}: the SDK installs only static libraries")
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      get_target_property(file ${item} IMPORTED_LOCATION)
      install(FILES ${file} DESTINATION ${libdir} COMPONENT sdk)
      get_filename_component(name ${file} NAME)
    else()
      install(TARGETS ${item} ARCHIVE DESTINATION ${libdir} COMPONENT sdk)
      set(name $<TARGET_FILE_NAME:${item}>)
    endif()
    string(APPEND links "  \"\${_kel_sdk_lib}/${name}\"\n")
  endforeach()
  set(KEL_SDK_TRIPLET ${triplet})
  set(KEL_SDK_LIBDIR ${libdir})
  set(KEL_SDK_LINKS "${links}")
  file(RELATIVE_PATH KEL_SDK_CONFIG_TO_PREFIX /${KEL_CONFIG_DESTINATION} /)
  set(file KelSdk-${triplet}.cmake)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/KelSdk.cmake.in ${PROJECT_BINARY_DIR}/${file}.in @ONLY)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/${file} INPUT ${PROJECT_BINARY_DIR}/${file}.in)
  install(FILES ${PROJECT_BINARY_DIR}/${file} DESTINATION ${KEL_CONFIG_DESTINATION} COMPONENT sdk)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw32.cmake DESTINATION share/kel
    RENAME toolchain-${triplet}.cmake COMPONENT sdk)
endfunction()
