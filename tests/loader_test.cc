/*
 * Checks loading of shared libraries by name, binding of their entry points, the error text after
 * a failure and the lookup of the running program's own path. The tests use the system's math
 * library as a real library and call its cos, since a non-null pointer alone would not prove the
 * binding. The LoaderPath tests link or write files in a temporary directory and change PATH,
 * which is process-wide, so the fixture saves and restores it. loaderLoad may fall back on the
 * system's search, while loaderLoadFromPath may not.
 */
#include "platform/loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace {

using CosFn = double (*)(double);

TEST(Loader, LoadsBindsAndUnloadsASystemLibrary) {
  LoadedLibrary* m = loaderLoad("libm.so.6");
  ASSERT_NE(m, nullptr) << loaderErrorText();
  auto cosine = reinterpret_cast<CosFn>(loaderBind(m, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  // A failed bind leaves the library loaded and usable, so it still has to be unloaded.
  EXPECT_EQ(loaderBind(m, "no_such_entry_point"), nullptr);
  EXPECT_NE(std::string(loaderErrorText()), "");
  EXPECT_EQ(loaderUnload(m), 1);
  // Unloading null does nothing and returns 0, which a later test relies on after a failed load.
  EXPECT_EQ(loaderUnload(nullptr), 0);
}

TEST(Loader, MissingLibraryFailsWithAReason) {
  EXPECT_EQ(loaderLoad("qx-no-such-library.dll"), nullptr);
  // The text names the file that was looked for, so the ".dll" ending has already become ".so".
  EXPECT_NE(std::string(loaderErrorText()).find("qx-no-such-library.so"), std::string::npos) << loaderErrorText();
  EXPECT_EQ(loaderLoad(""), nullptr);
  EXPECT_EQ(loaderLoad(nullptr), nullptr);
}

// A library named as on the module's home platform is found under its ".so"
// name in a directory of PATH.
class LoaderPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a pointer to a literal.
    char pattern[] = "/tmp/qx_loader_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* oldPath = getenv("PATH");
    // Kept apart from the value, because an unset PATH and an empty one are restored differently.
    hadPath_ = oldPath != nullptr;
    if (hadPath_) oldPath_ = oldPath;
    // The real file of libm, whatever the distribution calls it.
    Dl_info where{};
    // dladdr tells which loaded file contains a function. The cast picks the double overload of
    // std::cos, whose address would otherwise be ambiguous.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<CosFn>(std::cos)), &where), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(where.dli_fname, real), nullptr);
    libm_ = real;
  }
  void TearDown() override {
    if (hadPath_) setenv("PATH", oldPath_.c_str(), 1);
    else unsetenv("PATH");
    // Removes the links themselves, not the math library they point to.
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::string libm_;
  std::string oldPath_;
  bool hadPath_ = false;
};

TEST_F(LoaderPath, DllNameIsFoundAsSoInAPathDirectory) {
  ASSERT_EQ(symlink(libm_.c_str(), (dir_ + "/qxmathlib.so").c_str()), 0);
  EXPECT_EQ(loaderLoad("qxmathlib.dll"), nullptr);  // not on PATH yet
  // A missing directory and an empty entry come before the right one, so the search has to carry
  // on past both.
  setenv("PATH", ("/nonexistent::" + dir_ + ":" + oldPath_).c_str(), 1);
  for (const char* name : {"qxmathlib.dll", "qxmathlib.DLL", "qxmathlib.so"}) {
    SCOPED_TRACE(name);
    LoadedLibrary* lib = loaderLoad(name);
    ASSERT_NE(lib, nullptr) << loaderErrorText();
    auto cosine = reinterpret_cast<CosFn>(loaderBind(lib, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    loaderUnload(lib);
  }
}

// The file is found but is plain text, so loading fails. The error must give its full path, not
// merely say that no library was found.
TEST_F(LoaderPath, AFileOnPathThatWillNotLoadExplainsWhy) {
  const std::string bogus = dir_ + "/qxbogus.so";
  FILE* f = fopen(bogus.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("not a library", f);
  fclose(f);
  setenv("PATH", dir_.c_str(), 1);
  EXPECT_EQ(loaderLoad("qxbogus.dll"), nullptr);
  EXPECT_NE(std::string(loaderErrorText()).find(bogus), std::string::npos) << loaderErrorText();
}

// Names from a configuration: an absolute path as it is, a bare name only
// from the absolute directories of PATH, never the current directory or the
// system's own search.
TEST_F(LoaderPath, ConfiguredNamesComeOnlyFromAbsolutePathsAndAbsolutePathDirectories) {
  ASSERT_EQ(symlink(libm_.c_str(), (dir_ + "/qxconfigured.so").c_str()), 0);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // From inside the directory, "." and an empty PATH entry would both lead to the library. The
  // cases that use them can therefore fail only because such entries are not searched.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    bool loads;
    const char* reason;
  } cases[] = {
      {"qxconfigured.dll", dir_, true, ""},
      {"qxconfigured.so", "/nonexistent:" + dir_, true, ""},
      {"qxconfigured.dll", ".:" + oldPath_, false, "not found in an absolute directory of PATH"},
      {"qxconfigured.dll", "::" + oldPath_, false, "not found in an absolute directory of PATH"},
      {"libm.so.6", "/nonexistent", false, "not found in an absolute directory of PATH"},
      {"./qxconfigured.so", dir_, false, "a relative path is not searched"},
      {"sub/qxconfigured.so", dir_, false, "a relative path is not searched"},
  };
  const std::string absolute = dir_ + "/qxconfigured.DLL";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with PATH " + c.path);
    setenv("PATH", c.path.c_str(), 1);
    LoadedLibrary* lib = loaderLoadFromPath(c.name);
    // The checks from here on are EXPECTs, so a failure still reaches the chdir at the end. An
    // ASSERT would leave later tests in a directory that has been removed.
    EXPECT_EQ(lib != nullptr, c.loads) << loaderErrorText();
    if (lib != nullptr) {
      EXPECT_NE(loaderBind(lib, "cos"), nullptr);
      loaderUnload(lib);
    } else {
      EXPECT_NE(std::string(loaderErrorText()).find(c.reason), std::string::npos) << loaderErrorText();
    }
  }
  // PATH is of no help here, so the absolute path alone must find the library, with ".DLL" again
  // turned into ".so".
  setenv("PATH", "/nonexistent", 1);
  LoadedLibrary* lib = loaderLoadFromPath(absolute.c_str());
  EXPECT_NE(lib, nullptr) << loaderErrorText();
  loaderUnload(lib);
  EXPECT_EQ(loaderLoadFromPath(""), nullptr);
  EXPECT_EQ(loaderLoadFromPath(nullptr), nullptr);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(Loader, ModuleFileNameIsTheProgramItIsLinkedInto) {
  char expected[PATH_MAX];
  // readlink adds no terminating zero, so one byte is kept free for it.
  const ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
  ASSERT_GT(n, 0);
  expected[n] = '\0';
  char name[PATH_MAX];
  EXPECT_EQ(loaderModuleFileName(name, sizeof name), static_cast<int>(n));
  EXPECT_STREQ(name, expected);
  // A buffer too small for the path gives 0, not a shortened name.
  char tiny[4];
  EXPECT_EQ(loaderModuleFileName(tiny, sizeof tiny), 0);
}

}  // namespace
