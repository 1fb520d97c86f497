// The access list of the module's named kernel objects (pipe, token mutex):
// full access for the process's own user, SYSTEM and the Administrators, and
// the pieces the pipe adds to it.
#pragma once
#include <windows.h>

namespace vel {
// The largest TOKEN_USER record with its SID.
constexpr DWORD kTokenUserBufferSize = sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE;

// The token user of this process, in the caller's buffer (kTokenUserBufferSize).
bool ReadProcessUser(BYTE* buffer, DWORD size);
// One entry for a well-known SID: allowed, or denied when deny is set.
bool AddWellKnownAce(ACL* acl, WELL_KNOWN_SID_TYPE type, DWORD access, bool deny);
// The three full-access entries: this process's user, SYSTEM, the Administrators.
bool AddSessionUserAces(ACL* acl);
// A fresh list of the three entries in the caller's buffer (1024 bytes serve).
bool BuildSessionUserDacl(ACL* acl, DWORD aclSize);
}  // namespace vel
