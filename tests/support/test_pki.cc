/*
 * Runs a shell script that fills a scratch directory with test certificates, and builds a
 * directory tree of links to the toolkit libraries. The script is found beside this source through
 * __FILE__, the built tools and libraries from the path of the running executable.
 */
#include "support/test_pki.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string sourceDirectory() {
  const std::string self = __FILE__;
  return self.substr(0, self.rfind('/'));
}

// <build>/tests, where the test binaries and test tools are built.
std::string testBinaryDirectory() {
  char exe[4096];
  // readlink writes no terminator, hence the byte kept free for it.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  const std::string path(exe);
  return path.substr(0, path.rfind('/'));
}

}  // namespace

TestPki::TestPki() {
  const std::string command = "TLX_TEST_PW='" + std::string(kPassword) + "' MAKE_KEYRING='" + testBinaryDirectory() +
                              "/make_keyring' sh '" + sourceDirectory() + "/make_test_pki.sh' '" + dir_.path() + "'";
  ok_ = std::system(command.c_str()) == 0;
}

std::string builtToolkitDirectory() {
  const std::string tests = testBinaryDirectory();
  // One level up and across: /b/tests gives /b/lib.
  return tests.substr(0, tests.rfind('/')) + "/lib";
}

TlxInstall::TlxInstall() {
  const std::string lib64 = dir_.path() + "/tlx8/tlx8_64/lib64";
  if (mkdir((dir_.path() + "/tlx8").c_str(), 0700) != 0 || mkdir((dir_.path() + "/tlx8/tlx8_64").c_str(), 0700) != 0 ||
      mkdir(lib64.c_str(), 0700) != 0)
    return;
  const std::string built = builtToolkitDirectory();
  // symlink does not look at its target, so ok_ tells that the links were made, not that the
  // libraries exist.
  ok_ = symlink((built + "/tlx8ssl_64.so").c_str(), (lib64 + "/tlx8ssl_64.so").c_str()) == 0 &&
        symlink((built + "/tlx8km_64.so").c_str(), (lib64 + "/tlx8km_64.so").c_str()) == 0;
}
