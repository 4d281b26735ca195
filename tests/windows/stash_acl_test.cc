// The Windows stash-file rule on DACLs built in memory: who besides SYSTEM,
// Administrators and the owner may use the file. (Built for Windows only:
// Wine derives a file's own ACL from its Unix mode, so these cases cannot be
// set on a real file there.)
#include "win/stash_acl.h"

#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tls/tlx.h"

namespace {

constexpr char kOwner[] = "S-1-5-21-1-2-3-1000";
constexpr char kWorker[] = "S-1-5-21-1-2-3-1001";  // the web server's worker account

struct Entry {
  bool allow;
  const char* sid;  // as text
  DWORD access;
  BYTE flags;       // ACE flags
};

struct SidHolder {
  PSID sid = nullptr;
  explicit SidHolder(const char* text) { ConvertStringSidToSidA(text, &sid); }
  ~SidHolder() { LocalFree(sid); }
  SidHolder(const SidHolder&) = delete;
  SidHolder& operator=(const SidHolder&) = delete;
};

// A DACL of the entries, in order; empty storage when one cannot be added.
std::vector<DWORD> makeAcl(const std::vector<Entry>& entries) {
  std::vector<DWORD> storage(1024);
  ACL* acl = reinterpret_cast<ACL*>(storage.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(storage.size() * sizeof(DWORD)), ACL_REVISION)) return {};
  for (const Entry& e : entries) {
    SidHolder sid(e.sid);
    if (sid.sid == nullptr) return {};
    const BOOL ok = e.allow ? AddAccessAllowedAceEx(acl, ACL_REVISION, e.flags, e.access, sid.sid)
                            : AddAccessDeniedAceEx(acl, ACL_REVISION, e.flags, e.access, sid.sid);
    if (!ok) return {};
  }
  return storage;
}

TEST(StashAcl, OnlySystemAdministratorsTheOwnerAndReadersByNameMayUseTheFile) {
  const std::vector<Entry> base = {
      {true, "S-1-5-18", GENERIC_ALL, 0},      // SYSTEM
      {true, "S-1-5-32-544", GENERIC_ALL, 0},  // Administrators
      {true, kOwner, GENERIC_ALL, 0},
  };
  const struct {
    const char* what;
    std::vector<Entry> more;
    const char* problem;  // a fragment of the refusal; null: accepted
  } cases[] = {
      {"SYSTEM, Administrators and the owner", {}, nullptr},
      {"the worker account reads", {{true, kWorker, FILE_GENERIC_READ, 0}}, nullptr},
      {"the worker account writes", {{true, kWorker, FILE_GENERIC_READ | FILE_WRITE_DATA, 0}}, " may write it"},
      {"the worker account may change the ACL", {{true, kWorker, READ_CONTROL | WRITE_DAC, 0}}, " may write it"},
      {"the worker account has everything", {{true, kWorker, GENERIC_ALL, 0}}, " may write it"},
      {"Everyone reads", {{true, "S-1-1-0", FILE_GENERIC_READ, 0}}, " may use it"},
      {"Users read", {{true, "S-1-5-32-545", FILE_GENERIC_READ, 0}}, " may use it"},
      {"Authenticated Users read", {{true, "S-1-5-11", FILE_GENERIC_READ, 0}}, " may use it"},
      {"an inherited entry counts", {{true, "S-1-1-0", FILE_GENERIC_READ, INHERITED_ACE}}, " may use it"},
      {"an entry only for children does not", {{true, "S-1-1-0", FILE_GENERIC_READ, INHERIT_ONLY_ACE}}, nullptr},
      {"a deny entry takes away only", {{false, "S-1-1-0", GENERIC_ALL, 0}}, nullptr},
  };
  SidHolder owner(kOwner);
  ASSERT_NE(owner.sid, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries = base;
    entries.insert(entries.end(), c.more.begin(), c.more.end());
    std::vector<DWORD> acl = makeAcl(entries);
    ASSERT_FALSE(acl.empty());
    std::string problem;
    const int rc = stashCheckAcl(owner.sid, reinterpret_cast<const ACL*>(acl.data()), &problem);
    if (c.problem == nullptr) {
      EXPECT_EQ(rc, TLX_OK) << problem;
    } else {
      EXPECT_EQ(rc, TLX_ERR_STASH_PERMISSIONS);
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_NE(problem.find("icacls"), std::string::npos) << problem;
    }
  }
}

TEST(StashAcl, AFileWithoutADaclIsOpenToEveryone) {
  SidHolder owner(kOwner);
  std::string problem;
  EXPECT_EQ(stashCheckAcl(owner.sid, nullptr, &problem), TLX_ERR_STASH_PERMISSIONS);
  EXPECT_NE(problem.find("no ACL"), std::string::npos) << problem;
}

}  // namespace
