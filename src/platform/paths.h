// Separators of file paths and of path lists (PATH) on this platform.
#pragma once

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathSeparator = '/';
inline constexpr char kPathListSeparator = ':';
#endif
