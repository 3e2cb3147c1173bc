# Runs kel-version-dump over the same files through Wine's version.dll (the
# Windows build under Wine) and through ours (the host build) and fails on the
# first line where the two answers differ. The files are Wine's own DLLs and
# EXEs, copied from the prefix at test time, our resource probe as built and
# as the packager would tag it, and a few files that are no images at all.
cmake_minimum_required(VERSION 3.25)

foreach(var HOST_DUMP WIN_DUMP PROBE WINE_RUN WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "version_differential.cmake needs -D${var}=...")
  endif()
endforeach()
foreach(file "${WIN_DUMP}" "${PROBE}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: build the windows configuration first")
  endif()
endforeach()

# Prepares the prefix (once) so that its system folder exists.
execute_process(COMMAND "${WINE_RUN}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wine-run could not prepare the prefix")
endif()
if(DEFINED ENV{KEL_WINEPREFIX})
  set(prefix "$ENV{KEL_WINEPREFIX}")
else()
  get_filename_component(prefix "${WINE_RUN}/../../build/wineprefix" ABSOLUTE)
endif()
set(system32 "${prefix}/drive_c/windows/system32")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(files "")
foreach(name kernel32.dll user32.dll comctl32.dll msvcrt.dll ntdll.dll oleaut32.dll
             shell32.dll wininet.dll msi.dll dbghelp.dll version.dll notepad.exe cmd.exe)
  if(NOT EXISTS "${system32}/${name}")
    message(FATAL_ERROR "${system32}/${name} is missing")
  endif()
  file(COPY "${system32}/${name}" DESTINATION "${WORK}")
  list(APPEND files ${name})
endforeach()

file(COPY_FILE "${PROBE}" "${WORK}/probe.exe")
file(COPY_FILE "${WIN_DUMP}" "${WORK}/no-resources.exe")  # a PE without version resource
file(WRITE "${WORK}/text.txt" "not an image\n")
file(WRITE "${WORK}/empty.bin" "")
list(APPEND files probe.exe no-resources.exe text.txt empty.bin missing.dll)

# The probe as the packager tags it: text in the "Arguments" slot, more in the
# other slots, a trailer at the end.
execute_process(COMMAND "${HOST_DUMP}" --tag probe.exe tagged.exe
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "tagging the probe failed")
endif()
list(APPEND files tagged.exe)

execute_process(COMMAND "${HOST_DUMP}" host.txt ${files}
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "host dump failed (${result})")
endif()
execute_process(COMMAND "${WINE_RUN}" "${WIN_DUMP}" wine.txt ${files}
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Windows dump under Wine failed (${result})")
endif()

file(STRINGS "${WORK}/host.txt" host)
file(STRINGS "${WORK}/wine.txt" wine)
list(LENGTH host hostLines)
list(LENGTH wine wineLines)
set(file "")
set(index 0)
foreach(line IN LISTS wine)
  if(line MATCHES "^file ")
    set(file "${line}")
  endif()
  if(index GREATER_EQUAL hostLines)
    message(FATAL_ERROR "host output ends early; Wine goes on at ${file}:\n${line}")
  endif()
  list(GET host ${index} other)
  if(NOT line STREQUAL other)
    message(FATAL_ERROR "first difference, in ${file}:\nWine: ${line}\nhost: ${other}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
if(NOT hostLines EQUAL wineLines)
  message(FATAL_ERROR "host output has ${hostLines} lines, Wine's ${wineLines}")
endif()
list(LENGTH files fileCount)
message(STATUS "same answers for ${fileCount} files, ${wineLines} lines")
