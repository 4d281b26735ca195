/*
 * Replaces a file's access list with one that gives full control to the current account, the
 * system and the administrators, plus one entry letting everyone read or the users group write
 * when the protection asks for it. protectFile takes the account from the process token, builds
 * the other SIDs with Sid, and turns the entries made by allow() into the list it sets.
 */
#include "support/file_protection.h"

#include <aclapi.h>
#include <windows.h>

#include <vector>

namespace {

// A well-known SID in storage of its own.
struct Sid {
  BYTE data[SECURITY_MAX_SID_SIZE];
  explicit Sid(WELL_KNOWN_SID_TYPE kind) {
    DWORD size = sizeof data;
    // A valid SID starts with a non-zero revision byte, so zero marks a failed creation for get().
    if (!CreateWellKnownSid(kind, nullptr, data, &size)) data[0] = 0;
  }
  PSID get() { return data[0] != 0 ? static_cast<PSID>(data) : nullptr; }
};

EXPLICIT_ACCESS_A allow(PSID sid, DWORD access) {
  EXPLICIT_ACCESS_A e{};
  e.grfAccessPermissions = access;
  e.grfAccessMode = SET_ACCESS;
  e.grfInheritance = NO_INHERITANCE;
  // In this form ptstrName carries the SID pointer, not a name; the SID must live until the list
  // is built.
  e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  e.Trustee.ptstrName = static_cast<LPSTR>(sid);
  return e;
}

}  // namespace

bool protectFile(const std::string& path, FileProtection protection) {
  // The file's owner is the account this test runs as.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // The SID that User.Sid points to lies in this same buffer, behind the structure, so the buffer
  // must live as long as user is used.
  BYTE userBuffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool haveUser = GetTokenInformation(token, TokenUser, userBuffer, sizeof userBuffer, &size);
  CloseHandle(token);
  if (!haveUser) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;

  Sid system(WinLocalSystemSid);
  Sid administrators(WinBuiltinAdministratorsSid);
  Sid everyone(WinWorldSid);
  Sid users(WinBuiltinUsersSid);
  if (system.get() == nullptr || administrators.get() == nullptr || everyone.get() == nullptr ||
      users.get() == nullptr)
    return false;
  std::vector<EXPLICIT_ACCESS_A> entries = {allow(user, GENERIC_ALL), allow(system.get(), GENERIC_ALL),
                                            allow(administrators.get(), GENERIC_ALL)};
  if (protection == FileProtection::kEveryoneMayRead) entries.push_back(allow(everyone.get(), GENERIC_READ));
  if (protection == FileProtection::kGroupMayWrite) entries.push_back(allow(users.get(), GENERIC_WRITE));
  PACL acl = nullptr;
  if (SetEntriesInAclA(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl) != ERROR_SUCCESS)
    return false;
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  // The protected flag keeps entries inherited from the directory out, which could grant more than
  // this list.
  const DWORD rc = SetNamedSecurityInfoA(name.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, acl, nullptr);
  // SetEntriesInAclA allocated the list; freeing it is left to its caller.
  LocalFree(acl);
  return rc == ERROR_SUCCESS;
}
