// The access list for the process's user, SYSTEM and the Administrators.
#include "platform/win32/session_acl.h"

namespace vel {
// The SID that the TOKEN_USER record points to lies in the same buffer, so it is valid only as
// long as the caller keeps that buffer.
bool ReadProcessUser(BYTE* buffer, DWORD size) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD needed = 0;
  const BOOL read = GetTokenInformation(token, TokenUser, buffer, size, &needed);
  CloseHandle(token);
  return read != FALSE;
}

bool AddWellKnownAce(ACL* acl, WELL_KNOWN_SID_TYPE type, DWORD access, bool deny) {
  alignas(SID) BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  if (!CreateWellKnownSid(type, nullptr, sid, &sidSize)) return false;
  // Both calls append to the end of the list and Windows reads the entries in order, so a denial
  // must be added before the allowances it is to override.
  return (deny ? AddAccessDeniedAce(acl, ACL_REVISION, access, sid)
               : AddAccessAllowedAce(acl, ACL_REVISION, access, sid)) != FALSE;
}

bool AddSessionUserAces(ACL* acl) {
  alignas(TOKEN_USER) BYTE userBuffer[kTokenUserBufferSize];
  if (!ReadProcessUser(userBuffer, sizeof userBuffer)) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;
  // The chain stops at the first failure and leaves earlier entries in place, so the list is
  // complete only after true.
  return AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) &&
         AddWellKnownAce(acl, WinLocalSystemSid, GENERIC_ALL, false) &&
         AddWellKnownAce(acl, WinBuiltinAdministratorsSid, GENERIC_ALL, false);
}

bool BuildSessionUserDacl(ACL* acl, DWORD aclSize) {
  return InitializeAcl(acl, aclSize, ACL_REVISION) && AddSessionUserAces(acl);
}
}  // namespace vel
