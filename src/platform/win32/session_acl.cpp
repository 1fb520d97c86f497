// The access list for the process's user, SYSTEM and the Administrators.
#include "platform/win32/session_acl.h"

#include <initializer_list>

namespace vel {
namespace {
// The token user's SID of this process, in the caller's buffer.
bool ReadProcessUserSid(BYTE* buffer, DWORD size) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD needed = 0;
  const BOOL read = GetTokenInformation(token, TokenUser, buffer, size, &needed);
  CloseHandle(token);
  return read != FALSE;
}
}  // namespace

bool BuildSessionUserDacl(ACL* acl, DWORD aclSize) {
  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return false;
  alignas(TOKEN_USER) BYTE userBuffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  if (!ReadProcessUserSid(userBuffer, sizeof userBuffer)) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;
  if (!AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user)) return false;
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    alignas(SID) BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    if (!CreateWellKnownSid(type, nullptr, sid, &sidSize)) return false;
    if (!AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid)) return false;
  }
  return true;
}
}  // namespace vel
