// The Windows stash-file rule on a security descriptor's parts: whether a
// DACL keeps a stash file for SYSTEM, Administrators and its owner, with read
// access at most for named accounts (the web server's worker account) and
// none for the broad groups. Stateless.
#pragma once

#include <windows.h>

#include <string>

// TLX_OK, or TLX_ERR_STASH_PERMISSIONS with who may do what, and how to mend
// it, in *problem. A null DACL, which grants everyone everything, is refused.
int stashCheckAcl(PSID owner, const ACL* dacl, std::string* problem);
