# Run after a DLL of the build is linked (cmake -P): the module, or a TLS
# toolkit DLL. Fails the build when the DLL exports anything but the entry
# points of its .def file, or imports a DLL that is not part of Windows itself
# (a MinGW runtime DLL would have to be shipped beside it).
#   -DOBJDUMP=... -DDLL=... -DDEF=...
cmake_minimum_required(VERSION 3.25)
# OpenSSL, linked into the toolkit DLLs, also asks user32 for the window
# station (to tell a service from a desktop program).
set(system_dlls advapi32.dll kernel32.dll msvcrt.dll ntdll.dll ws2_32.dll user32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
set(imports)
foreach(line ${import_lines})
  string(REGEX REPLACE "DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" name)
  list(APPEND imports ${name})
  if(NOT name IN_LIST system_dlls)
    message(FATAL_ERROR "${DLL} imports ${name}, which is not a system DLL")
  endif()
endforeach()

# The export table's name list: "[   0] GetExtensionVersion" after the
# "[Ordinal/Name Pointer] Table" line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${DLL} has no export table")
endif()
string(SUBSTRING "${dump}" ${at} -1 table)
string(REPLACE ";" "," table "${table}")
string(REPLACE "\n" ";" table_lines "${table}")
list(POP_FRONT table_lines)
set(exports)
foreach(line ${table_lines})
  if(line MATCHES "^[ \t]*$")
    continue()
  endif()
  if(NOT line MATCHES "^[ \t]*\\[ *[0-9]+\\] ([A-Za-z_][A-Za-z0-9_@]*)[ \t]*$")
    break()
  endif()
  list(APPEND exports ${CMAKE_MATCH_1})
endforeach()

file(READ ${DEF} def)
string(REGEX REPLACE ";[^\n]*" "" def "${def}")
string(REGEX MATCH "EXPORTS[ \t\r\n]+(.*)" ignored "${def}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" expected "${CMAKE_MATCH_1}")

list(SORT exports)
list(SORT expected)
if(NOT exports STREQUAL expected)
  message(FATAL_ERROR "${DLL} exports [${exports}], its .def file [${expected}]")
endif()
list(LENGTH exports count)
list(JOIN imports " " import_text)
message(STATUS "${DLL}: ${count} exports as in its .def file; imports ${import_text}")
