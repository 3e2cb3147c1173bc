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
# The package is built again when a payload file changes, when one is added
# or removed (the payload is globbed with CONFIGURE_DEPENDS, and its list is
# a file the command depends on, rewritten only when the list changes, so a
# file added with an old time counts too), and when the project file, the
# engine, the loader, the icon or kelpack change. With CONFIG, the file's
# `payload`, `engine`, `loader` and `icon` keys are read for that; they must
# be plain one-line strings at the top of the file.
#
# The package is reproducible: SOURCE_DATE_EPOCH is the value given, else
# the environment's SOURCE_DATE_EPOCH when CMake configures, else the time of
# the last commit of the git repository that holds the current source folder
# (read when CMake configures). Without any of them the call fails.

function(_kel_project_path file key out)
  set(value "")
  file(STRINGS "${file}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*\\[")
      break()  # a table begins: the top-level keys are behind us
    endif()
    # One MATCHES at a time: a failing second test of an OR clears the
    # first's CMAKE_MATCH_1.
    if(line MATCHES "^[ \t]*${key}[ \t]*=[ \t]*\"([^\"\\\\]*)\"[ \t]*(#.*)?$")
      set(value "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[ \t]*${key}[ \t]*=[ \t]*'([^']*)'[ \t]*(#.*)?$")
      set(value "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[ \t]*${key}[ \t]*=")
      message(FATAL_ERROR "kel_add_setup_package: ${file}: the ${key} key is not a plain one-line string; "
                          "kel_add_setup_package reads it to know what the package depends on")
    endif()
  endforeach()
  if(NOT value STREQUAL "")
    get_filename_component(folder "${file}" DIRECTORY)
    get_filename_component(value "${value}" ABSOLUTE BASE_DIR "${folder}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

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

  set(arguments build --no-progress -o "${output}")
  set(depends "${KEL_KELPACK}")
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
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
    list(APPEND depends "${input}")
    _kel_project_path("${input}" payload payload)
    if(payload STREQUAL "")
      message(FATAL_ERROR "${fail}: ${input} has no payload key")
    endif()
    foreach(kind IN ITEMS ENGINE LOADER ICON)
      string(TOLOWER "${kind}" key)
      if(NOT KSP_${kind})
        _kel_project_path("${input}" ${key} KSP_${kind})
      endif()
    endforeach()
  else()
    get_filename_component(payload "${KSP_PAYLOAD}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(input "${payload}")
  endif()
  if(NOT IS_DIRECTORY "${payload}")
    message(FATAL_ERROR "${fail}: the payload ${payload} is not a folder")
  endif()
  # What kelpack takes when none is named.
  if(NOT KSP_ENGINE)
    set(KSP_ENGINE "${KEL_DEFAULT_ENGINE}")
  endif()
  if(NOT KSP_LOADER)
    set(KSP_LOADER "${KEL_LOADER}")
  endif()
  foreach(kind IN ITEMS ENGINE LOADER ICON)
    if(KSP_${kind})
      list(APPEND depends "${KSP_${kind}}")
    endif()
  endforeach()

  file(GLOB_RECURSE entries CONFIGURE_DEPENDS LIST_DIRECTORIES true "${payload}/*")
  list(SORT entries)
  set(files "")
  foreach(entry IN LISTS entries)
    if(NOT IS_DIRECTORY "${entry}")
      list(APPEND files "${entry}")
    endif()
  endforeach()
  set(listing "${CMAKE_CURRENT_BINARY_DIR}/${name}.payload.txt")
  string(REPLACE ";" "\n" listing_text "${entries}")
  set(listed "")
  if(EXISTS "${listing}")
    file(READ "${listing}" listed)
  endif()
  if(NOT listed STREQUAL "${listing_text}\n")
    file(WRITE "${listing}" "${listing_text}\n")
  endif()

  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${epoch}"
      "${KEL_KELPACK}" ${arguments} ${KSP_OPTIONS} "${input}"
    DEPENDS ${depends} "${listing}" ${files}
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
