/*
 * Reads one server variable and keeps its text terminated within the caller's buffer.
 */
#include "iis/filter_variable.h"

BOOL filterReadVariable(HTTP_FILTER_CONTEXT* pfc, const char* name, char* buffer, DWORD size, DWORD* reported) {
  DWORD n = size;
  BOOL ok = pfc->GetServerVariable(pfc, const_cast<char*>(name), buffer, &n);
  if (reported != nullptr) *reported = n;
  // With size 8, n 5 ends the text at index 4, n 9 at index 7.
  buffer[ok && n > 0 && n <= size ? n - 1 : size - 1] = '\0';
  if (!ok) buffer[0] = '\0';
  return ok;
}
