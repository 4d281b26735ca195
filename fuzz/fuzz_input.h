// Helpers shared by the fuzz targets: the inputs of the readers that take a
// file go through one temporary file per process, rewritten for each input.
#pragma once

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The directory for the input file: memory-backed when there is one, which
// makes the file-reading targets several times faster.
inline std::string fuzzInputDirectory() {
  if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The path of this process's input file; created on first use, removed at exit.
inline const char* fuzzInputPath() {
  static std::string path = [] {
    std::string p = fuzzInputDirectory() + "/quelta-fuzz-XXXXXX";
    int fd = mkstemp(p.data());
    if (fd < 0) {
      std::perror("fuzz: mkstemp");
      std::abort();
    }
    close(fd);
    std::atexit([] { unlink(fuzzInputPath()); });
    return p;
  }();
  return path.c_str();
}

// Replaces the input file's contents with the bytes given; returns its path.
inline const char* fuzzWriteInput(const unsigned char* data, size_t size) {
  const char* path = fuzzInputPath();
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::perror("fuzz: writing the input file");
    std::abort();
  }
  return path;
}

// Stops the run when a property of the code under test fails: libFuzzer
// reports the abort as a crash and keeps the input. The message goes where
// the sanitizers report, which stays open when the run closes stderr.
#define FUZZ_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) {                                                          \
      char fuzzMessage[512];                                                \
      std::snprintf(fuzzMessage, sizeof fuzzMessage, "fuzz: %s:%d: check failed: %s", __FILE__, __LINE__, #cond); \
      __sanitizer_report_error_summary(fuzzMessage);                        \
      std::abort();                                                         \
    }                                                                       \
  } while (0)
