/*
 * Maps a request path to a file under the document root and reads it whole into memory.
 * staticFileLookup decodes the path, then checks its segments, then opens the file; the check has
 * to follow the decoding, so that "%2e%2e" is seen as "..". The result starts out as 404, so every
 * early return of it means not found unless a status was set.
 */
#include "static_files.h"

#include <cstdio>

namespace qrvwin {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once only: "%252e" becomes the literal text "%2e" and is not decoded again.
bool percentDecode(std::string_view path, std::string* out) {
  out->clear();
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out->push_back(path[i]);
      continue;
    }
    // Both digits must be there: "%4" and "%zz" fail the whole path, while "%41" gives 4 * 16 + 1
    // = 65, 'A'.
    if (i + 2 >= path.size() || hexValue(path[i + 1]) < 0 || hexValue(path[i + 2]) < 0) return false;
    out->push_back(static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2])));
    i += 2;
  }
  return true;
}

// Each segment a plain name: no "." or "..", no backslash, drive or stream
// colon, control byte, and no trailing dot or blank, which Windows drops.
bool safeSegments(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  // The bound includes the size, so the empty segment after a final slash is visited too: in "/a/"
  // start becomes 3, equal to the size. Empty segments pass.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) return false;
    for (unsigned char c : segment)
      if (c < 0x20 || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
        return false;
    start = end + 1;
  }
  return true;
}

std::string contentTypeOf(const std::string& path) {
  // The match is case-sensitive and runs from the last dot of the whole path: "/a.b/file" gives
  // "b/file", hence the default type.
  const size_t dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "txt") return "text/plain";
  if (ext == "css") return "text/css";
  if (ext == "js") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

StaticFile staticFileLookup(const std::string& docroot, std::string_view path) {
  StaticFile found;
  std::string decoded;
  if (docroot.empty() || !percentDecode(path, &decoded) || !safeSegments(decoded)) return found;
  // Done before the type is chosen, so a directory's index is sent as text/html.
  if (decoded.back() == '/') decoded += "index.html";
  const std::string file = docroot + decoded;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return found;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return found;
  }
  // Checked before the resize, so a large file costs no memory; exactly 16 MiB is still served.
  if (static_cast<uint64_t>(size) > kMaxStaticFileBytes) {
    std::fclose(f);
    found.status = 403;
    return found;
  }
  found.body.resize(static_cast<size_t>(size));
  const size_t n = size > 0 ? std::fread(found.body.data(), 1, found.body.size(), f) : 0;
  std::fclose(f);
  // A short read gives 404 with an empty body instead of part of a file.
  if (n != found.body.size()) {
    found.body.clear();
    return found;
  }
  found.status = 200;
  found.contentType = contentTypeOf(decoded);
  return found;
}

}  // namespace qrvwin
