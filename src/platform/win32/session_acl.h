// The access list of the module's named kernel objects (pipe, token mutex):
// full access for the process's own user, SYSTEM and the Administrators only.
#pragma once
#include <windows.h>

namespace vel {
// Builds the list in the caller's buffer (1024 bytes serve); false on failure.
bool BuildSessionUserDacl(ACL* acl, DWORD aclSize);
}  // namespace vel
