# Build settings shared by every target of the project.

# Warnings are errors on every build.
function(kel_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Werror)
endfunction()

# A library of the Loader's modules: plain records, no exceptions, no RTTI,
# every function and datum in its own section so the loader keeps only what
# it calls.
function(kel_module_library target)
  add_library(${target} STATIC ${ARGN})
  kel_target_defaults(${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
    -ffunction-sections -fdata-sections)
  if(WIN32)
    # The loader has no C runtime start-up and no stack-protector runtime.
    target_compile_options(${target} PRIVATE -fno-stack-protector -fno-asynchronous-unwind-tables)
  endif()
endfunction()

# A Windows test program, run under Wine by the windows build's CTest and,
# through wine-tests.cmake, by the host build's CTest as well, so that one
# test command covers both.
set_property(GLOBAL PROPERTY KEL_WINE_TESTS "")
function(kel_wine_test name)
  cmake_parse_arguments(KWT "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT KWT_TIMEOUT)
    set(KWT_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${KWT_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${KWT_TIMEOUT} LABELS wine)
  set(cmd "")
  foreach(arg IN LISTS KWT_COMMAND)
    if(TARGET ${arg})
      set(arg "$<TARGET_FILE:${arg}>")
    endif()
    string(APPEND cmd " \"${arg}\"")
  endforeach()
  set_property(GLOBAL APPEND_STRING PROPERTY KEL_WINE_TESTS
    "add_test(wine.${name} \"${KEL_WINE_RUN}\"${cmd})\nset_tests_properties(wine.${name} PROPERTIES TIMEOUT ${KWT_TIMEOUT} LABELS wine)\n")
endfunction()

function(kel_write_wine_tests)
  get_property(content GLOBAL PROPERTY KEL_WINE_TESTS)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/wine-tests.cmake CONTENT "${content}")
endfunction()
