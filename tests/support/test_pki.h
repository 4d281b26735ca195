// TestPki: certificates and key databases made at test time by the openssl
// command (make_test_pki.sh) in a directory of their own, removed with the
// object. TlxInstall: an install root laid out as the module expects it,
// <root>/tlx8/tlx8_64/lib64/, whose libraries are links to the toolkit built
// beside the test binaries.
#pragma once

#include <string>

#include "support/scratch_dir.h"

class TestPki {
 public:
  // The key database password of keyring.p12, trust.p12 and the stash files.
  static constexpr const char* kPassword = "kr-Pw.7h1s-must-never-be-logged";
  static constexpr const char* kClientLabel = "quelta-client";
  static constexpr const char* kServerSerial = "51A7E5";
  static constexpr const char* kServerDN = "CN=localhost,O=Quelta Test";

  TestPki();
  // False when the openssl command failed; the files are then incomplete.
  bool ok() const { return ok_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& dir() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  bool ok_ = false;
};

class TlxInstall {
 public:
  TlxInstall();
  bool ok() const { return ok_; }
  const std::string& root() const { return dir_.path(); }
  // <root>/tlx8/tlx8_64, the directory loadSecurityLibrary takes.
  std::string libraryDirectory() const { return dir_.path() + "/tlx8/tlx8_64"; }

 private:
  ScratchDir dir_;
  bool ok_ = false;
};

// Where the toolkit libraries were built: <build>/lib.
std::string builtToolkitDirectory();
