/*
 * Serves files below the document root as the host's own answer to a request. The URL path is
 * decoded and normalised first, then resolved through the file system with links followed, and the
 * result must still lie below the root before anything is opened. A directory leads to a redirect
 * or to its index.html. The file is then opened, and its size and date are read from the open
 * descriptor. Those feed the headers, the 304 test and the byte count sent, and the descriptor is
 * closed on every way out.
 */
#include "static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exchange.h"
#include "host_context.h"

namespace qrvhost {

namespace {

struct MimeType {
  const char* extension;
  const char* type;
};

const MimeType kMimeTypes[] = {
    {"html", "text/html"}, {"htm", "text/html"}, {"css", "text/css"}, {"js", "text/javascript"},
    {"mjs", "text/javascript"}, {"json", "application/json"}, {"txt", "text/plain"}, {"xml", "application/xml"},
    {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
    {"gif", "image/gif"}, {"ico", "image/x-icon"}, {"webp", "image/webp"}, {"wasm", "application/wasm"},
    {"pdf", "application/pdf"}, {"zip", "application/zip"}, {"gz", "application/gzip"},
    {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"mp4", "video/mp4"},
    {"webm", "video/webm"}, {"wav", "audio/wav"}, {"mp3", "audio/mpeg"},
};

// The last dot decides, so "a.tar.gz" is looked up as "gz". A dot before the last slash belongs to
// a directory: "/srv/v1.2/readme" has no extension and gets the general binary type, as does an
// extension the table lacks.
const char* mimeType(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  std::string_view extension(path.c_str() + dot + 1);
  for (const MimeType& m : kMimeTypes) {
    if (httpEqualsNoCase(extension, m.extension)) return m.type;
  }
  return "application/octet-stream";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds 'A'..'F' onto 'a'..'f', so one range test covers both cases. 'F' is
  // 0x46 and becomes 0x66, 'f', which gives 15.
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes and normalises the URL path into relative segments joined by '/'.
// Returns 0, or the status to refuse it with.
int normalisePath(std::string_view path, std::string* relative, bool* trailingSlash) {
  // Decoding is finished before the path is split, so an escaped dot or slash is judged like a
  // plain one: "/a/%2e%2e/b" meets the ".." test. It happens once only; "%252e" stays the literal
  // text "%2e". "/a//./b%20c/" gives "a/b c" with trailingSlash set.
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Both digits must lie inside the path, so "%4" at the end is refused with 400. "%4A" gives
      // 4 * 16 + 10 = 74, 'J'.
      int high = i + 2 < path.size() ? hexValue(path[i + 1]) : -1;
      int low = high >= 0 ? hexValue(path[i + 2]) : -1;
      if (low < 0) return 400;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // The path is later passed to calls that take C strings, where a NUL would cut it short.
    if (c == '\0') return 400;
    decoded.push_back(c);
  }
  if (decoded.empty() || decoded[0] != '/') return 400;
  *trailingSlash = decoded.back() == '/';
  relative->clear();
  size_t pos = 0;
  while (pos < decoded.size()) {
    size_t next = decoded.find('/', pos);
    if (next == std::string::npos) next = decoded.size();
    std::string_view segment(decoded.data() + pos, next - pos);
    pos = next + 1;
    if (segment.empty() || segment == ".") continue;
    // Refused even where it would stay below the root, as in "/a/../b".
    if (segment == "..") return 404;
    if (!relative->empty()) relative->push_back('/');
    relative->append(segment);
  }
  return 0;
}

// A bare prefix match is not enough: with root "/srv/www", "/srv/www2/a" matches 8 characters but
// has '2' next, not '/' or the end. The root must itself be a resolved path without a trailing
// slash, except for "/", which has its own case because no second slash follows it.
bool insideRoot(const std::string& root, const char* resolved) {
  size_t n = root.size();
  return std::strncmp(resolved, root.c_str(), n) == 0 && (resolved[n] == '\0' || resolved[n] == '/' || root == "/");
}

// The resolved path of candidate if it exists below the root.
bool resolveBelowRoot(const std::string& root, const std::string& candidate, std::string* resolved) {
  // realpath fails for a path that does not exist, so absence and lying outside look the same to
  // the caller. It allocates the result, which must be freed here; *resolved is left alone on
  // failure.
  char* real = realpath(candidate.c_str(), nullptr);
  if (real == nullptr) return false;
  bool inside = insideRoot(root, real);
  if (inside) *resolved = real;
  std::free(real);
  return inside;
}

}  // namespace

int staticServe(Exchange* exchange) {
  const std::string& root = exchange->host->docrootReal;
  const std::string& method = exchange->request.method;
  std::string_view path(exchange->url);
  path = path.substr(0, path.find('?'));
  // Tested before the method, so without a document root a POST gets 404 rather than 405.
  if (root.empty()) return responseSendError(exchange, 404);
  if (method != "GET" && method != "HEAD") {
    return responseSendPage(exchange, 405, {}, "text/html", "<html><body><h1>405 Method Not Allowed</h1></body></html>\n",
                            "Allow: GET, HEAD\r\n");
  }
  std::string relative;
  bool trailingSlash = false;
  int refused = normalisePath(path, &relative, &trailingSlash);
  if (refused != 0) return responseSendError(exchange, refused);

  std::string resolved;
  if (!resolveBelowRoot(root, relative.empty() ? root : root + "/" + relative, &resolved)) {
    return responseSendError(exchange, 404);
  }
  struct stat st;
  if (stat(resolved.c_str(), &st) != 0) return responseSendError(exchange, 404);
  if (S_ISDIR(st.st_mode)) {
    // Relative links in an index page resolve against the directory only if the URL ends in a
    // slash. The query is kept: "/docs?x=1" is sent to "/docs/?x=1".
    if (!trailingSlash) {
      std::string location(path);
      location += "/";
      size_t q = exchange->url.find('?');
      if (q != std::string::npos) location += exchange->url.substr(q);
      return responseSendPage(exchange, 301, {}, "text/html", "<html><body><h1>301 Moved Permanently</h1></body></html>\n",
                              "Location: " + location + "\r\n");
    }
    // index.html may itself be a link, so it goes through the root check again. The second stat
    // refills st, which the test for a regular file below relies on.
    if (!resolveBelowRoot(root, resolved + "/index.html", &resolved) || stat(resolved.c_str(), &st) != 0) {
      return responseSendError(exchange, 404);
    }
  }
  // Tested before open, because opening a FIFO for reading can block until a writer comes.
  if (!S_ISREG(st.st_mode)) return responseSendError(exchange, 404);
  int fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The file is there (stat found it): only a vanished file is "not found";
    // out of descriptors is a passing overload, anything else the host's fault.
    const int status = errno == EACCES                                         ? 403
                       : errno == ENOENT || errno == ENOTDIR                   ? 404
                       : errno == EMFILE || errno == ENFILE || errno == ENOMEM ? 503
                                                                               : 500;
    return responseSendError(exchange, status);
  }
  // The path may have come to name something else between stat and open. From here on, size and
  // date describe the file that is really open.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return responseSendError(exchange, 404);
  }

  std::string lastModified = httpDate(st.st_mtime);
  std::string headers = "Last-Modified: " + lastModified + "\r\n";
  for (const Header& header : exchange->request.headers) {
    // The date is compared as text, not as a time: only the exact string sent earlier as
    // Last-Modified gives 304. Another spelling or a later date gets the whole file.
    if (httpEqualsNoCase(header.name, "if-modified-since") && std::string_view(header.value) == lastModified) {
      close(fd);
      return responseSendHead(exchange, "304 Not Modified", headers + "\r\n", true);
    }
  }
  headers += std::string("Content-Type: ") + mimeType(resolved) + "\r\nContent-Length: " +
             std::to_string(static_cast<uint64_t>(st.st_size)) + "\r\n\r\n";
  int ok = responseSendHead(exchange, "200 OK", headers, true);
  // HEAD and an empty file end with the head, whose Content-Length still tells the file's size.
  if (ok && method == "GET" && st.st_size > 0) {
    // The file's bytes go straight to the connection, so the head has to be flushed ahead of them.
    ok = responseFlush(exchange);
    if (ok) {
      ok = connectionSendFile(exchange->connection, fd, 0, static_cast<uint64_t>(st.st_size),
                              requestTimeoutMs(exchange->host));
    }
    if (ok) {
      exchange->response.bodyBytes = static_cast<uint64_t>(st.st_size);
      exchange->response.bytesSent += static_cast<uint64_t>(st.st_size);
    } else {
      // The head has already promised st_size bytes, so no other status can be sent now. The byte
      // counts stay as they were, even if part of the file went out.
      exchange->response.failed = true;
    }
  }
  close(fd);
  return ok;
}

}  // namespace qrvhost
