/*
 * Answers registry reads from a text export. Opening a key reads the whole file, brings it to
 * UTF-8 and walks it line by line, copying the string values of matching sections into the key.
 * Queries search that copy alone, so a change to the file shows only after another open. An opened
 * key belongs to the caller until it is closed; the one-call read opens, queries and closes by
 * itself.
 */
#include "platform/registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct RegistryKey {
  // In file order; a later definition of a name wins.
  std::vector<std::pair<std::string, std::string>> values;
};

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHive = "HKEY_LOCAL_MACHINE";
// A registry export this large is no configuration of ours; refusing it
// keeps a wrong variable (a device, a huge file) from stalling start-up.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

// Folds A to Z only, whatever the locale; bytes of non-ASCII UTF-8 characters must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool readFile(const char* path, std::string* out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char chunk[8192];
  size_t n;
  bool ok = true;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    // Tested before appending, so out never grows past the limit and a file of exactly 4 MiB still
    // passes.
    if (out->size() + n > kMaxFileBytes) {
      ok = false;
      break;
    }
    out->append(chunk, n);
  }
  // fread returns 0 at the end of the file and on an error alike; without this test a partly read
  // file would pass for a whole one.
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok;
}

// The lead byte holds the top bits and each later byte six more: U+20AC becomes E2 82 AC.
void appendUtf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16LE (after its byte-order mark) to UTF-8. An odd last byte is
// dropped and an unpaired surrogate becomes U+FFFD.
std::string utf16leToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const size_t units = bytes.size() / 2;
  // Builds each unit from its bytes, low byte first, so neither the host's byte order nor
  // alignment matters. The casts through unsigned char keep bytes from 0x80 up from being
  // sign-extended.
  auto unit = [&](size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[2 * i])) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  for (size_t i = 0; i < units; ++i) {
    unsigned u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low
      // half is then skipped, or it would be taken for an unpaired one.
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    appendUtf8(&out, u);
  }
  return out;
}

// A quoted name or string starting at text[*pos] == '"'. Only \\ and \" are
// escapes; any other backslash stands for itself. False when unterminated.
bool parseQuoted(std::string_view text, size_t* pos, std::string* out) {
  size_t i = *pos + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
      out->push_back(text[i + 1]);
      i += 2;
    } else {
      out->push_back(c);
      ++i;
    }
  }
  return false;
}

size_t skipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

// `"Name"="value"` or `@="value"`. Values of other types (dword:, hex:)
// and malformed lines are not string values and are skipped.
bool parseStringValue(std::string_view line, std::string* name, std::string* value) {
  size_t i = 0;
  // The line must not be empty, which loadSection ensures. For @ the name stays empty, and that is
  // the name a query for the default value looks up.
  if (line[0] == '@') {
    i = 1;
  } else if (!parseQuoted(line, &i, name)) {
    return false;
  }
  i = skipBlanks(line, i);
  if (i >= line.size() || line[i] != '=') return false;
  i = skipBlanks(line, i + 1);
  if (i >= line.size() || line[i] != '"' || !parseQuoted(line, &i, value)) return false;
  // Anything but blanks after the closing quote rejects the line. name and value may be filled by
  // then, so they count only when the result is true.
  return skipBlanks(line, i) == line.size();
}

// Whether a section line names HKEY_LOCAL_MACHINE\keyPath. Other hives,
// deletions ("[-...]") and malformed lines all end the current section.
bool sectionMatches(std::string_view line, std::string_view keyPath) {
  if (line.size() < 2 || line.back() != ']') return false;
  std::string_view path = line.substr(1, line.size() - 2);
  if (path.size() < kHive.size() || !equalsNoCase(path.substr(0, kHive.size()), kHive)) return false;
  path.remove_prefix(kHive.size());
  // The hive alone matches only an empty keyPath.
  if (path.empty()) return keyPath.empty();
  // Requires the hive's name to end here, so that a longer name merely beginning with it does not
  // match.
  if (path[0] != '\\') return false;
  // Compares the whole remainder: a section for a subkey does not match its parent, nor does a
  // keyPath with a leading or trailing backslash.
  return equalsNoCase(path.substr(1), keyPath);
}

// Returns a view into the caller's text. The carriage return of a CRLF line end goes too.
std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool loadSection(std::string_view keyPath, RegistryKey* key) {
  const char* path = std::getenv("QUELTA_REGISTRY");
  if (path == nullptr || *path == '\0') return false;
  std::string raw;
  if (!readFile(path, &raw)) return false;

  std::string text;
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
    text = utf16leToUtf8(std::string_view(raw).substr(2));
  } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = raw.substr(3);
  } else {
    text = std::move(raw);
  }

  bool sawHeader = false;
  bool found = false;
  bool inSection = false;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = trim(rest.substr(0, lf));
    // npos + 1 wraps to 0, so without this test a last line lacking its line feed would be read
    // again forever.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.empty()) continue;
    if (!sawHeader) {
      // The first line that is not blank must be this exact text, case included; otherwise the
      // open fails.
      if (line != kHeader) return false;
      sawHeader = true;
      continue;
    }
    // A NUL inside a line cannot be part of a name or a string value.
    if (line.find('\0') != std::string_view::npos) continue;
    if (line[0] == '[') {
      inSection = sectionMatches(line, keyPath);
      // Stays true once a section matched, so a section without string values still opens.
      // Sections repeated in the file add their values in turn.
      found = found || inSection;
      continue;
    }
    if (!inSection || (line[0] != '"' && line[0] != '@')) continue;
    std::string name, value;
    if (parseStringValue(line, &name, &value)) key->values.emplace_back(std::move(name), std::move(value));
  }
  return found;
}

// Searches from the back so that the last definition wins: after "a"="1" and "A"="2", either name
// gives 2. The result points into the key and dies with it.
const std::string* findValue(const RegistryKey* key, std::string_view name) {
  for (auto it = key->values.rbegin(); it != key->values.rend(); ++it)
    if (equalsNoCase(it->first, name)) return &it->second;
  return nullptr;
}

}  // namespace

RegistryKey* registryOpenKey(const char* keyPath) {
  if (keyPath == nullptr) return nullptr;
  RegistryKey* key = new (std::nothrow) RegistryKey;
  if (key == nullptr) return nullptr;
  if (!loadSection(keyPath, key)) {
    delete key;
    return nullptr;
  }
  return key;
}

int registryQueryString(RegistryKey* key, const char* valueName, char* buffer, size_t* size) {
  if (key == nullptr || size == nullptr) return kRegistryInvalidParameter;
  const std::string* value = findValue(key, valueName != nullptr ? valueName : "");
  if (value == nullptr) return kRegistryNotFound;
  // Counts the terminator: "abc" needs 4, so a capacity of 3 stores 4 in *size, returns
  // kRegistryMoreData and leaves the buffer untouched.
  const size_t needed = value->size() + 1;
  if (buffer == nullptr) {
    *size = needed;
    return kRegistrySuccess;
  }
  if (*size < needed) {
    *size = needed;
    return kRegistryMoreData;
  }
  std::memcpy(buffer, value->c_str(), needed);
  *size = needed;
  return kRegistrySuccess;
}

void registryCloseKey(RegistryKey* key) { delete key; }

int registryReadString(const char* keyPath, const char* valueName, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  // The query writes to out only when the whole value fits, so every failure from here on leaves
  // an empty string, never a cut-off value.
  out[0] = '\0';
  RegistryKey* key = registryOpenKey(keyPath);
  if (key == nullptr) return 0;
  size_t size = outSize;
  const int rc = registryQueryString(key, valueName, out, &size);
  registryCloseKey(key);
  return rc == kRegistrySuccess ? 1 : 0;
}
