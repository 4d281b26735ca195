# Run after qrvhost-win.exe is linked (cmake -P): fails the build when it
# imports a DLL that is not part of Windows itself (a MinGW runtime DLL
# would have to be shipped beside it).
#   -DOBJDUMP=... -DEXE=...
cmake_minimum_required(VERSION 3.25)
set(system_dlls advapi32.dll kernel32.dll msvcrt.dll ntdll.dll ws2_32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
if(NOT import_lines)
  message(FATAL_ERROR "${EXE}: no import table found in ${OBJDUMP}'s dump")
endif()
set(imports)
foreach(line ${import_lines})
  string(REGEX REPLACE "DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" name)
  if(NOT name IN_LIST system_dlls)
    message(FATAL_ERROR "${EXE} imports ${name}, which is not a system DLL")
  endif()
  list(APPEND imports ${name})
endforeach()
list(JOIN imports " " import_text)
message(STATUS "${EXE}: imports ${import_text}")
