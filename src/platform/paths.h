// Separators of file paths and of path lists (PATH) on this platform, where
// a path's directory ends and whether it is absolute. Constants and pure
// functions only.
#pragma once

#include <cstddef>
#include <string_view>

// Windows takes either slash between the parts of a path and writes its own
// with a backslash.
enum class PathRules { kPosix, kWindows };

#ifdef _WIN32
inline constexpr PathRules kPathRules = PathRules::kWindows;
inline constexpr char kPathSeparator = '\\';
inline constexpr char kPathListSeparator = ';';
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr PathRules kPathRules = PathRules::kPosix;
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

// Whether path names one file whatever the current directory (and on
// Windows the current drive) is: a leading slash on POSIX; on Windows a drive
// letter with a colon and a slash or backslash (C:\lib, c:/lib), or a UNC
// path, two slashes or backslashes and a server name (\\server\share).
// C:lib and \lib depend on a drive's current directory or on the current
// drive and are not absolute.
constexpr bool pathIsAbsolute(std::string_view path, PathRules rules = kPathRules) {
  if (rules == PathRules::kPosix) return !path.empty() && path[0] == '/';
  const auto isSlash = [](char c) { return c == '\\' || c == '/'; };
  const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':') return isSlash(path[2]);
  return path.size() >= 3 && isSlash(path[0]) && isSlash(path[1]) && !isSlash(path[2]);
}
