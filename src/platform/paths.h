// Separators of file paths and of path lists (PATH) on this platform.
#pragma once

inline constexpr char kPathSeparator = '/';
inline constexpr char kPathListSeparator = ':';
