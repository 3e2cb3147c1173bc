# kel_add_setup_package(NAME
#     CONFIG package.toml | PAYLOAD DIR
#     [OUTPUT FILE] [ENGINE DLL] [LOADER EXE] [ICON ICO]
#     [SOURCE_DATE_EPOCH SECONDS] [EXCLUDE_FROM_ALL]
#     [OPTIONS KELPACK-BUILD-OPTION...])
#
# A target NAME that builds a setup package with `kelpack build`. OUTPUT is
# NAME.exe in the current binary folder by default (a relative one is taken
# from there; the target's KEL_SETUP_PACKAGE property names it); every other
# relative path is taken from the current source folder. OPTIONS go to
# kelpack as they are (e.g. --product-version 1.2.3); given with CONFIG they
# win over the file.
#
# The package is built again when a file or folder it was built from changes:
# kelpack writes what it read (the project file, the payload's files and
# folders, the engine, the loader, the icon) as a depfile, so a file added or
# removed changes its folder and counts too, whatever its own time; and when
# kelpack changes.
#
# The package is reproducible: SOURCE_DATE_EPOCH is the value given, else
# the environment's SOURCE_DATE_EPOCH when CMake configures, else the time of
# the last commit of the git repository that holds the current source folder
# (read when CMake configures). Without any of them the call fails.

function(kel_add_setup_package name)
  cmake_parse_arguments(PARSE_ARGV 1 KSP "EXCLUDE_FROM_ALL"
    "CONFIG;PAYLOAD;OUTPUT;ENGINE;LOADER;ICON;SOURCE_DATE_EPOCH" "OPTIONS")
  set(fail "kel_add_setup_package(${name})")
  if(KSP_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${fail}: unknown arguments: ${KSP_UNPARSED_ARGUMENTS} (kelpack options go after OPTIONS)")
  endif()
  if((KSP_CONFIG AND KSP_PAYLOAD) OR (NOT KSP_CONFIG AND NOT KSP_PAYLOAD))
    message(FATAL_ERROR "${fail}: give either CONFIG package.toml or PAYLOAD folder")
  endif()
  if(NOT KEL_KELPACK)
    message(FATAL_ERROR "${fail}: no kelpack; call find_package(Kel) first")
  endif()

  # Reproducible: the value given, the environment's, or the last commit's time.
  set(epoch "${KSP_SOURCE_DATE_EPOCH}")
  if(epoch STREQUAL "" AND DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  if(epoch STREQUAL "")
    find_package(Git QUIET)
    if(GIT_EXECUTABLE)
      execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
        WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
      if(NOT git_result EQUAL 0)
        set(epoch "")
      endif()
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${fail}: no SOURCE_DATE_EPOCH (\"${epoch}\"): give SOURCE_DATE_EPOCH SECONDS, set it "
                        "in the environment, or keep ${CMAKE_CURRENT_SOURCE_DIR} in a git repository with a commit")
  endif()

  if(NOT KSP_OUTPUT)
    set(KSP_OUTPUT "${name}.exe")
  endif()
  get_filename_component(output "${KSP_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(output_folder "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${output_folder}")

  # kelpack names what it read in the depfile; Ninja and the Makefile
  # generators take it from there.
  set(depfile "${CMAKE_CURRENT_BINARY_DIR}/${name}.d")
  set(arguments build --no-progress -o "${output}" --depfile "${depfile}")
  foreach(kind IN ITEMS ENGINE LOADER ICON)
    if(KSP_${kind})
      get_filename_component(KSP_${kind} "${KSP_${kind}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      string(TOLOWER "${kind}" option)
      list(APPEND arguments "--${option}" "${KSP_${kind}}")
    endif()
  endforeach()
  if(KSP_CONFIG)
    get_filename_component(input "${KSP_CONFIG}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${input}")
      message(FATAL_ERROR "${fail}: no project file ${input}")
    endif()
  else()
    get_filename_component(input "${KSP_PAYLOAD}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT IS_DIRECTORY "${input}")
      message(FATAL_ERROR "${fail}: the payload ${input} is not a folder")
    endif()
  endif()

  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${epoch}"
      "${KEL_KELPACK}" ${arguments} ${KSP_OPTIONS} "${input}"
    DEPENDS "${KEL_KELPACK}" "${input}"
    DEPFILE "${depfile}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    COMMENT "kelpack build ${output}"
    VERBATIM)
  set(all ALL)
  if(KSP_EXCLUDE_FROM_ALL)
    set(all "")
  endif()
  add_custom_target(${name} ${all} DEPENDS "${output}")
  set_target_properties(${name} PROPERTIES KEL_SETUP_PACKAGE "${output}")
endfunction()
