// Whether a file could be opened for appending, asked without opening or
// creating it, for a configuration check that must leave no files behind.
// Stateless; any thread may call it.
#pragma once

// 1 when the file exists and may be written, or does not exist and its
// directory may have a file created in it; 0 otherwise, with the operating
// system's error code in *error (a directory in place of the file: EISDIR).
int osCanAppendToFile(const char* path, int* error);
