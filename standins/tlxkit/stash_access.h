// Whether a stash file, which holds a key database's password in the clear,
// is kept from everyone but its owner: the one check of the stand-in that
// depends on how the platform protects files. A Windows build replaces
// stash_access.cc with a check of the file's ACL (win/stash_access.cc).
// Stateless.
#pragma once

#include <string>

// TLX_OK when no one but the owner of the open file fd may read or write it;
// else TLX_ERR_STASH_PERMISSIONS with what is wrong, and how to mend it, in
// *problem.
int stashCheckAccess(int fd, std::string* problem);
