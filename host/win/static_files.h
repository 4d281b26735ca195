// Files under the document root for the requests the module does not take.
// A path that would leave the root, or names what Windows reads specially
// (a drive, a stream, a device), is not found rather than served.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qrvwin {

inline constexpr uint64_t kMaxStaticFileBytes = 16ull * 1024 * 1024;

struct StaticFile {
  int status = 404;  // 200, 404, or 403 for a file too large to serve
  std::string contentType;
  std::string body;
};

// The file for a request path (its query already cut off), percent-decoded;
// an empty docroot finds nothing.
StaticFile staticFileLookup(const std::string& docroot, std::string_view path);

}  // namespace qrvwin
