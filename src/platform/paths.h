// Separators of file paths and of path lists (PATH) on this platform, and
// where a path's directory ends. Constants and pure functions only.
#pragma once

#include <cstddef>
#include <string_view>

// Windows takes either slash between the parts of a path and writes its own
// with a backslash.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr char kPathListSeparator = ';';
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr char kPathListSeparator = ':';
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The length of path's directory with its closing separator, 0 for a bare
// file name: what to keep of a file's path to name another file beside it.
// Only the characters of separators end a directory; any other character,
// a backslash on Linux too, is part of a name.
constexpr size_t pathDirectoryLength(std::string_view path, std::string_view separators = kPathSeparators) {
  const size_t last = path.find_last_of(separators);
  return last == std::string_view::npos ? 0 : last + 1;
}
