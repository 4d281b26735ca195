/*
 * Checks a registry reader that takes its keys from an exported .reg text file named by the
 * QUELTA_REGISTRY environment variable. Most tests write a small export through RegistryFile,
 * which sets the variable, and then look values up with read; one works through the open, query
 * and close calls directly. The cases cover encodings, escapes, malformed lines, section matching
 * and unusable files. The variable belongs to the whole process, so only one export can be in
 * force at a time.
 */
#include "platform/registry.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace {

// Written without the root: the lookup calls take the path below HKEY_LOCAL_MACHINE, while the
// section lines in the files spell the root out.
constexpr const char* kKey = "SOFTWARE\\ORQ\\QueltaPlugins\\8.0.0.0";
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// Points QUELTA_REGISTRY at a file with the given bytes for the life of the object.
class RegistryFile {
 public:
  // The scratch directory is a member and so exists before this body runs. setenv copies the
  // string, so the temporary path may die afterwards.
  explicit RegistryFile(const std::string& bytes) { setenv("QUELTA_REGISTRY", dir_.write("reg.reg", bytes).c_str(), 1); }
  // Runs before the directory member is destroyed, so the variable is gone before the directory
  // object is.
  ~RegistryFile() { unsetenv("QUELTA_REGISTRY"); }

 private:
  ScratchDir dir_;
};

// Puts the byte order mark FF FE first, then each code unit with its low byte first: U+00E9
// becomes E9 00. Units are not checked, so an unpaired surrogate reaches the file as it stands.
std::string utf16le(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// The value as registryReadString gives it, or "<none>".
std::string read(const char* key, const char* name) {
  char out[256];
  return registryReadString(key, name, out, sizeof out) ? std::string(out) : std::string("<none>");
}

TEST(Registry, Utf8ExportWithEscapesAndCaseInsensitiveNames) {
  RegistryFile file(std::string(kHeader) +
                    "\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORQ\\QueltaPlugins\\8.0.0.0]\n"
                    "\"IIS Error Location\"=\"C:\\\\errors\\\\\\\"quoted\\\"\"\n"
                    "\"Empty\"=\"\"\n"
                    "\"Count\"=dword:00000010\n"
                    "@=\"default\"\n"
                    "\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
                    "\"Elsewhere\"=\"other section\"\n");
  EXPECT_EQ(read(kKey, "IIS Error Location"), "C:\\errors\\\"quoted\"");
  EXPECT_EQ(read("software\\orq\\queltaplugins\\8.0.0.0", "iis error LOCATION"), "C:\\errors\\\"quoted\"");
  EXPECT_EQ(read(kKey, "Empty"), "");
  // A null name and an empty one both select the key's default value, which the file writes as @.
  EXPECT_EQ(read(kKey, nullptr), "default");
  EXPECT_EQ(read(kKey, ""), "default");
  EXPECT_EQ(read(kKey, "Count"), "<none>");      // not a string value
  EXPECT_EQ(read(kKey, "Elsewhere"), "<none>");  // belongs to another key
  EXPECT_EQ(read("SOFTWARE\\Other", "Elsewhere"), "other section");
  EXPECT_EQ(read("SOFTWARE\\ORQ", "IIS Error Location"), "<none>");  // a parent is no section of its own
  EXPECT_EQ(read("SOFTWARE\\Missing", "x"), "<none>");
}

// The size is in and out: capacity before the call, needed bytes with terminator after it. A null
// buffer only asks for the size, so a caller can query, allocate and query again.
TEST(Registry, SizeThenValueLikeTheWindowsCalls) {
  RegistryFile file(std::string(kHeader) + "\n[HKEY_LOCAL_MACHINE\\" + kKey +
                    "]\n\"IIS Error Location\"=\"/srv/errors\"\n\"Empty\"=\"\"\n");
  RegistryKey* key = registryOpenKey(kKey);
  ASSERT_NE(key, nullptr);
  size_t size = 0;
  EXPECT_EQ(registryQueryString(key, "IIS Error Location", nullptr, &size), kRegistrySuccess);
  EXPECT_EQ(size, 12u);  // "/srv/errors" and its terminator

  // Eleven bytes hold the text but not its terminator, so the call fails and still reports the 12
  // that are needed.
  char small[11];
  size = sizeof small;
  EXPECT_EQ(registryQueryString(key, "IIS Error Location", small, &size), kRegistryMoreData);
  EXPECT_EQ(size, 12u);

  char exact[12];
  size = sizeof exact;
  EXPECT_EQ(registryQueryString(key, "IIS Error Location", exact, &size), kRegistrySuccess);
  EXPECT_STREQ(exact, "/srv/errors");
  EXPECT_EQ(size, 12u);

  EXPECT_EQ(registryQueryString(key, "Empty", nullptr, &size), kRegistrySuccess);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(registryQueryString(key, "Missing", nullptr, &size), kRegistryNotFound);
  EXPECT_EQ(registryQueryString(key, "Missing", nullptr, nullptr), kRegistryInvalidParameter);
  EXPECT_EQ(registryQueryString(nullptr, "Empty", nullptr, &size), kRegistryInvalidParameter);
  registryCloseKey(key);
  registryCloseKey(nullptr);

  // Filled beforehand so that the empty string afterwards proves the failed read cleared the
  // buffer.
  char out[4] = "abc";
  EXPECT_FALSE(registryReadString(kKey, "IIS Error Location", out, sizeof out));  // does not fit
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(registryReadString(kKey, "Empty", nullptr, 8));
}

TEST(Registry, Utf16LeWithBomAndCrLfAsRegeditWritesIt) {
  const std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n"
                              u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORQ\\QueltaPlugins\\8.0.0.0]\r\n"
                              u"\"IIS Error Location\"=\"D:\\\\Fehlerseiten\\\\\u00e9t\u00e9 \U0001D11E\"\r\n"
                              u"\"Broken\"=\"\xD800x\"\r\n";
  RegistryFile file(utf16le(text));
  // Values come out as UTF-8: U+00E9 turns into C3 A9, and the surrogate pair of U+1D11E into the
  // single four-byte sequence F0 9D 84 9E.
  EXPECT_EQ(read(kKey, "IIS Error Location"), "D:\\Fehlerseiten\\\xC3\xA9t\xC3\xA9 \xF0\x9D\x84\x9E");
  EXPECT_EQ(read(kKey, "Broken"), "\xEF\xBF\xBDx");  // an unpaired surrogate is replaced
}

TEST(Registry, Utf8BomIsSkipped) {
  // The mark stands in front of the header line, so it has to be dropped before the header is
  // compared.
  RegistryFile file("\xEF\xBB\xBF" + std::string(kHeader) + "\r\n[HKEY_LOCAL_MACHINE\\" + kKey +
                    "]\r\n\"V\"=\"x\"\r\n");
  EXPECT_EQ(read(kKey, "V"), "x");
}

// A value line counts only when it is complete: quoted name, equals sign, quoted string, then
// nothing but blanks. The case with a zero byte passes its length, 9, because a plain literal
// would end at that byte.
TEST(Registry, MalformedValueLinesAreSkipped) {
  const struct {
    std::string line;
    std::string value;  // of "A", or "<none>"
  } cases[] = {
      {"\"A\"=\"x\"", "x"},
      {"\"A\" = \"x\"  ", "x"},
      {"\"A\"=\"a\\qb\"", "a\\qb"},  // only \\ and \" are escapes
      {"\"A\"=\"unterminated", "<none>"},
      {"\"A\"=\"x\\\"", "<none>"},  // the last quote is escaped
      {"\"A\"=\"x\" trailing", "<none>"},
      {"\"A\"", "<none>"},
      {"\"A\"=", "<none>"},
      {"\"A=\"x\"", "<none>"},
      {"A=\"x\"", "<none>"},
      {"\"A\"=hex(2):41,00,00,00", "<none>"},
      {std::string("\"A\"=\"x\0y\"", 9), "<none>"},
      {"\"", "<none>"},
      {"@", "<none>"},
  };
  for (const auto& c : cases) {
    RegistryFile file(std::string(kHeader) + "\n[HKEY_LOCAL_MACHINE\\" + kKey + "]\n" + c.line + "\n\"B\"=\"after\"\n");
    EXPECT_EQ(read(kKey, "A"), c.value) << c.line;
    EXPECT_EQ(read(kKey, "B"), "after") << c.line;  // the next line is still read
  }
}

// A section opens the key only if both brackets are there, the root is HKEY_LOCAL_MACHINE followed
// by a backslash, and the rest equals the key without regard to case. A leading minus, which marks
// a key for deletion in .reg files, does not open it, nor does a subkey open its parent.
TEST(Registry, SectionsThatDoNotNameTheKey) {
  const struct {
    const char* section;
    bool opens;
  } cases[] = {
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Q]", true},
      {"[hkey_local_machine\\software\\q]", true},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Q", false},
      {"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Q]", false},
      {"[HKEY_CURRENT_USER\\SOFTWARE\\Q]", false},
      {"[HKEY_LOCAL_MACHINESOFTWARE\\Q]", false},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Q\\Sub]", false},
      {"[]", false},
      {"[", false},
  };
  for (const auto& c : cases) {
    RegistryFile file(std::string(kHeader) + "\n" + c.section + "\n\"A\"=\"x\"\n");
    EXPECT_EQ(read("SOFTWARE\\Q", "A"), c.opens ? "x" : "<none>") << c.section;
  }
}

// The line for R lacks its closing bracket. It must still close Q, or the stray value below would
// be credited to the wrong key.
TEST(Registry, BrokenSectionLineEndsThePreviousSection) {
  RegistryFile file(std::string(kHeader) +
                    "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Q]\n\"B\"=\"kept\"\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\R\n\"A\"=\"stray\"\n");
  EXPECT_EQ(read("SOFTWARE\\Q", "B"), "kept");
  EXPECT_EQ(read("SOFTWARE\\Q", "A"), "<none>");
}

TEST(Registry, RepeatedSectionsMergeAndTheLaterValueWins) {
  RegistryFile file(std::string(kHeader) +
                    "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Q]\n\"A\"=\"first\"\n\"B\"=\"only\"\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"A\"=\"other\"\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Q]\n\"a\"=\"second\"\n");
  // "a" and "A" are the same name, so the second section replaces the value, while "B" from the
  // first section survives.
  EXPECT_EQ(read("SOFTWARE\\Q", "A"), "second");
  EXPECT_EQ(read("SOFTWARE\\Q", "B"), "only");
}

TEST(Registry, EveryKeyFailsWithoutAUsableFile) {
  unsetenv("QUELTA_REGISTRY");
  EXPECT_EQ(registryOpenKey(kKey), nullptr);
  EXPECT_EQ(registryOpenKey(nullptr), nullptr);

  // Set but empty counts the same as not set.
  setenv("QUELTA_REGISTRY", "", 1);
  EXPECT_EQ(registryOpenKey(kKey), nullptr);

  ScratchDir dir;
  setenv("QUELTA_REGISTRY", dir.file("absent.reg").c_str(), 1);
  EXPECT_EQ(registryOpenKey(kKey), nullptr);
  // On Linux a directory can be opened for reading and fails only at the read, so a successful
  // open alone does not make a usable file.
  setenv("QUELTA_REGISTRY", dir.path().c_str(), 1);  // a directory
  EXPECT_EQ(registryOpenKey(kKey), nullptr);
  unsetenv("QUELTA_REGISTRY");

  // The section and value are valid here, so only the header in front can be the reason for the
  // refusal.
  const std::string body = std::string("\n[HKEY_LOCAL_MACHINE\\") + kKey + "]\n\"A\"=\"x\"\n";
  for (const std::string& head : {std::string(""), std::string("REGEDIT4"), std::string("Windows Registry Editor Version 4.00"),
                                  std::string("garbage")}) {
    RegistryFile file(head + body);
    EXPECT_EQ(read(kKey, "A"), "<none>") << "header [" << head << "]";
  }
  RegistryFile empty("");
  EXPECT_EQ(registryOpenKey(kKey), nullptr);
}

TEST(Registry, OversizedFileIsRefused) {
  std::string text = std::string(kHeader) + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Q]\n\"A\"=\"x\"\n";
  // The valid value comes first and the padding is only blank lines, so reading just the start of
  // the file would find "x". The size alone has to cause the refusal.
  text.append(5 * 1024 * 1024, '\n');
  RegistryFile file(text);
  EXPECT_EQ(read("SOFTWARE\\Q", "A"), "<none>");
}

TEST(Registry, TruncatedFileNeverYieldsAPartialValue) {
  const std::string full = utf16le(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                   u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Q]\r\n"
                                   u"\"A\"=\"value \\\\ with \\\" escapes\"\r\n");
  // Every prefix, odd byte counts included: the value is whole or absent.
  for (size_t n = 0; n <= full.size(); ++n) {
    RegistryFile file(full.substr(0, n));
    const std::string got = read("SOFTWARE\\Q", "A");
    // Both results are allowed because the value is already whole once its closing quote is in,
    // before the final line break.
    EXPECT_TRUE(got == "<none>" || got == "value \\ with \" escapes") << n << ": " << got;
    // Without this check a reader that found nothing at each length would pass.
    if (n == full.size()) {
      EXPECT_EQ(got, "value \\ with \" escapes");
    }
  }
}

}  // namespace
