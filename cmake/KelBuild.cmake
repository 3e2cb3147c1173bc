# Build settings shared by every target of the project.

# The warnings every target is built with. They are errors through
# CMAKE_COMPILE_WARNING_AS_ERROR, which every preset sets: a build configured
# by hand, with a newer compiler that warns more, still builds, and
# --compile-no-warning-as-error turns it off for one run.
function(kel_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
endfunction()

# What every object of the Loader's image is compiled with on Windows: the
# loader has no C runtime start-up and no stack-protector runtime, and nothing
# in it unwinds, so it carries no unwind tables (no .eh_frame section).
# scripts/bootstrap builds liblzma for Windows the same way.
function(kel_loader_code_options target)
  if(WIN32)
    target_compile_options(${target} PRIVATE -fno-stack-protector -fno-asynchronous-unwind-tables)
  endif()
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
  kel_loader_code_options(${target})
endfunction()

# Every child folder of the current one that has a CMakeLists.txt, in name
# order, so that a new module's tests, fuzz targets or benchmarks need no line
# in their parent.
function(kel_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Tests that the host build's CTest runs from another build's tree, so that
# one test command covers every build: the Windows build exports its test
# programs (run under Wine, named wine.NAME), a host build with
# KEL_EXPORT_PREFIX its test programs as they are (named PREFIX.NAME). A
# command word that names a target stands for its file.
set_property(GLOBAL PROPERTY KEL_EXPORTED_TESTS "")
function(kel_export_test name)
  cmake_parse_arguments(KET "" "LABEL;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  set(cmd "")
  foreach(arg IN LISTS KET_COMMAND)
    if(TARGET ${arg})
      set(arg "$<TARGET_FILE:${arg}>")
    endif()
    string(APPEND cmd " \"${arg}\"")
  endforeach()
  set(properties "TIMEOUT 300 LABELS ${KET_LABEL}")
  if(KET_WORKING_DIRECTORY)
    string(APPEND properties " WORKING_DIRECTORY \"${KET_WORKING_DIRECTORY}\"")
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY KEL_EXPORTED_TESTS
    "add_test(${name}${cmd})\nset_tests_properties(${name} PROPERTIES ${properties})\n")
endfunction()

# Writes this build's exported-tests.cmake and, on a host build, has its CTest
# read those of the builds named in ARGN (empty names are skipped).
function(kel_finish_tests)
  get_property(content GLOBAL PROPERTY KEL_EXPORTED_TESTS)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/exported-tests.cmake CONTENT "${content}")
  if(WIN32)
    return()
  endif()
  set(include "")
  foreach(dir IN LISTS ARGN)
    if(dir)
      string(APPEND include
        "if(EXISTS \"${dir}/exported-tests.cmake\")\n"
        "  include(\"${dir}/exported-tests.cmake\")\n"
        "endif()\n")
    endif()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/include-exported-tests.cmake "${include}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    ${PROJECT_BINARY_DIR}/include-exported-tests.cmake)
endfunction()

# A test program of the host build and, with WINE, of the Windows build too,
# whose CTest runs it under Wine. A GoogleTest program (GTEST) is one CTest
# test per case on the host; any other program is one test named TEST (its
# own name by default), run on the host with HOST_ARGS. Test programs see
# tests/support and KEL_TEST_DATA, the fixtures folder.
function(kel_test_program name)
  cmake_parse_arguments(KTP "WINE;GTEST" "TEST" "SOURCES;LIBS;HOST_ARGS" ${ARGN})
  if(WIN32 AND NOT KTP_WINE)
    return()
  endif()
  if(NOT KTP_TEST)
    set(KTP_TEST ${name})
  endif()
  add_executable(${name} ${KTP_SOURCES})
  kel_target_defaults(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE KEL_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  target_link_libraries(${name} PRIVATE ${KTP_LIBS})
  if(WIN32)
    target_link_options(${name} PRIVATE ${KEL_STATIC_RUNTIME})
    add_test(NAME ${KTP_TEST} COMMAND ${name})
    set_tests_properties(${KTP_TEST} PROPERTIES TIMEOUT 300 LABELS wine)
    kel_export_test(wine.${KTP_TEST} LABEL wine COMMAND ${KEL_WINE_RUN} ${name})
    return()
  endif()
  if(KTP_GTEST)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  else()
    add_test(NAME ${KTP_TEST} COMMAND ${name} ${KTP_HOST_ARGS})
  endif()
  if(KEL_EXPORT_PREFIX)
    kel_export_test(${KEL_EXPORT_PREFIX}.${KTP_TEST} LABEL ${KEL_EXPORT_PREFIX}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} COMMAND ${name} ${KTP_HOST_ARGS})
  endif()
endfunction()

# One GoogleTest program per module (kel_test_program's options but GTEST).
function(kel_unit_test name)
  cmake_parse_arguments(KUT "WINE" "" "SOURCES;LIBS" ${ARGN})
  set(wine "")
  if(KUT_WINE)
    set(wine WINE)
  endif()
  kel_test_program(${name} GTEST ${wine} SOURCES ${KUT_SOURCES} LIBS ${KUT_LIBS}
    GTest::gtest GTest::gmock GTest::gtest_main)
endfunction()

# A libFuzzer target (host, clang). It is also a CTest test that fuzzes for
# KEL_FUZZ_SECONDS from its seed corpus; scripts/fuzz runs them longer.
# MALLOC_LIMIT_MB raises the largest single allocation the run allows
# (scripts/run-fuzz's default otherwise).
function(kel_fuzz_target name)
  cmake_parse_arguments(KFT "" "CORPUS;MALLOC_LIMIT_MB" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KFT_SOURCES})
  kel_target_defaults(${name})
  # Picks the instrumented liblzma (kel_lzma).
  set_target_properties(${name} PROPERTIES KEL_FUZZ_TARGET ON)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${KFT_LIBS})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  set(seeds "")
  if(KFT_CORPUS)
    set(seeds ${KFT_CORPUS})
  endif()
  set(malloc_limit "")
  if(KFT_MALLOC_LIMIT_MB)
    set(malloc_limit KEL_FUZZ_MALLOC_LIMIT_MB=${KFT_MALLOC_LIMIT_MB})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 ${malloc_limit}
      ${PROJECT_SOURCE_DIR}/scripts/run-fuzz $<TARGET_FILE:${name}> ${corpus} ${KEL_FUZZ_SECONDS} ${seeds})
  math(EXPR limit "${KEL_FUZZ_SECONDS} + 120")
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
endfunction()

# A benchmark: it prints ratios against a reference measured in the same run.
# Built by every host configuration, run only by scripts/bench (optimised, no
# sanitizers).
function(kel_benchmark name)
  cmake_parse_arguments(KB "" "" "SOURCES;LIBS" ${ARGN})
  if(WIN32)
    return()
  endif()
  add_executable(${name} ${KB_SOURCES})
  kel_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${KB_LIBS})
  set_property(GLOBAL APPEND PROPERTY KEL_BENCHMARKS ${name})
endfunction()

# A header-only package that Debian ships for the host (CLI11, nlohmann-json),
# through its own CMake config; HEADERS is its folder of headers. The cross
# build takes the config from the host as well (its root path would hide it;
# headers alone do not depend on the target system), but the headers sit in
# the host's /usr/include, which the cross compiler must not search as a whole
# (its C headers are glibc's): there the package's target names a folder that
# holds only a link to the package's own headers.
function(kel_header_package package target headers)
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(${package} CONFIG REQUIRED)
    return()
  endif()
  find_package(${package} CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir}/${headers})
      kel_host_header_view(${package} ${dir} ${headers} view)
      set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${view})
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${package}'s config (${${package}_DIR}) names no folder with ${headers}/")
endfunction()

# The folder for the cross build that holds only a link to DIR/HEADERS of the
# host, in OUT.
function(kel_host_header_view package dir headers out)
  set(view ${PROJECT_BINARY_DIR}/host-headers/${package})
  file(MAKE_DIRECTORY ${view})
  file(CREATE_LINK ${dir}/${headers} ${view}/${headers} SYMBOLIC)
  set(${out} ${view} PARENT_SCOPE)
endfunction()

