// Facts about the machine and the process environment: the computer's name,
// the operating system's version, environment variables. The environment is
// process-wide; set variables only while no other thread reads them.
#pragma once

struct OsVersion {
  int major;
  int minor;
  int build;
  char text[256];  // the system's own description of its version
};

// The computer's name in buffer; 1, or 0 when it cannot be given or does not fit.
int osComputerName(char* buffer, int size);
// 1 with the version filled in, 0 when the system cannot give it.
int osGetVersion(OsVersion* out);
// The value of the variable in buffer. Returns its length; when the buffer is
// too small, the size needed including the terminator (nothing copied); 0 when
// the variable is not set.
int osGetEnv(const char* name, char* buffer, int size);
// Sets the variable (a null value removes it). 1, or 0 with errno set.
int osSetEnv(const char* name, const char* value);
