#include "stash_access.h"

#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#include <windows.h>

#include <string>

#include "tls/tlx.h"
#include "win/stash_acl.h"

// Mode bits mean nothing here; the file's DACL decides. Every entry that
// allows access is looked at, inherited or not, since both apply: SYSTEM,
// Administrators and the file's owner may do anything; a named account (the
// web server's worker account) may read it; everyone else, and the broad
// groups (Everyone, Users, Authenticated Users, Guests, anonymous logons),
// may do nothing. Deny entries only take access away and are not needed.
namespace {

constexpr DWORD kWriteAccess =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;

bool isAnyOf(PSID sid, std::initializer_list<WELL_KNOWN_SID_TYPE> kinds) {
  for (WELL_KNOWN_SID_TYPE kind : kinds)
    if (IsWellKnownSid(sid, kind)) return true;
  return false;
}

std::string accountName(PSID sid) {
  char name[256];
  char domain[256];
  DWORD nameSize = sizeof name;
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  if (LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    return domain[0] != '\0' ? std::string(domain) + "\\" + name : std::string(name);
  }
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "an account";
  std::string result = text;
  LocalFree(text);
  return result;
}

const char kMend[] =
    "; keep it for SYSTEM, Administrators and the worker account alone (icacls FILE /inheritance:r "
    "/grant:r SYSTEM:F Administrators:F ACCOUNT:R): ";

}  // namespace

int stashCheckAcl(PSID owner, const ACL* dacl, std::string* problem) {
  if (dacl == nullptr) {
    *problem = "it has no ACL, so everyone has full access" + std::string(kMend);
    return TLX_ERR_STASH_PERMISSIONS;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) {
      *problem = "its ACL cannot be read: ";
      return TLX_ERR_STASH_PERMISSIONS;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries only for what is created below a directory do not apply to a file.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = &allowed->SidStart;
    if (isAnyOf(sid, {WinLocalSystemSid, WinBuiltinAdministratorsSid}) || (owner != nullptr && EqualSid(sid, owner)))
      continue;
    if (isAnyOf(sid, {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid, WinBuiltinGuestsSid,
                      WinAnonymousSid, WinInteractiveSid, WinNetworkSid})) {
      *problem = accountName(sid) + " may use it" + kMend;
      return TLX_ERR_STASH_PERMISSIONS;
    }
    if ((allowed->Mask & kWriteAccess) != 0) {
      *problem = accountName(sid) + " may write it" + kMend;
      return TLX_ERR_STASH_PERMISSIONS;
    }
  }
  return TLX_OK;
}

int stashCheckAccess(int fd, std::string* problem) {
  const intptr_t osHandle = _get_osfhandle(fd);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (osHandle == -1 ||
      GetSecurityInfo(reinterpret_cast<HANDLE>(osHandle), SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    *problem = "its ACL cannot be read: ";
    return TLX_ERR_STASH_PERMISSIONS;
  }
  const int rc = stashCheckAcl(owner, dacl, problem);
  LocalFree(descriptor);
  return rc;
}
