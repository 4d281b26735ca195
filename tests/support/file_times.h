// Explicit modification times for files, so that reload tests move a
// configuration file's time forward without sleeping.
#pragma once

#include <cstdint>
#include <string>

// Sets both the access and modification time of path to `seconds`; false
// (with a test failure) when the file cannot be touched.
bool setModTime(const std::string& path, int64_t seconds);

// Replaces the file at path in one step (a sibling written, timed, renamed
// over it), so that a concurrent reader sees either the old or the new text.
bool replaceFile(const std::string& path, const std::string& contents, int64_t modTime);
