// The device pipe's client check: its user and integrity level through the
// pipe's impersonation (which reads the identity of a service account without
// rights on that process), its program through its process id.
#include "platform/win32/pipe_peer.h"

#include <cstring>
#include <initializer_list>

#include "platform/win32/session_acl.h"
#include "platform/win32/setting_views.h"

namespace vel {
namespace {
// Both from Vista on: looked up at run time so that the module loads on XP.
using GetClientProcessIdFunction = BOOL(WINAPI*)(HANDLE, PULONG);
using QueryImageNameFunction = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);
constexpr DWORD kProcessQueryLimitedInformation = 0x1000;

template <typename Function>
Function Kernel32Function(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

// The long full form of path in place; the path stays as it is where the
// file cannot be found.
void LongFullPath(wchar_t (&path)[MAX_PATH + 1]) {
  wchar_t full[MAX_PATH + 1];
  const DWORD fullLength = GetFullPathNameW(path, MAX_PATH + 1, full, nullptr);
  if (fullLength == 0 || fullLength > MAX_PATH) return;
  wchar_t longForm[MAX_PATH + 1];
  const DWORD longLength = GetLongPathNameW(full, longForm, MAX_PATH + 1);
  if (longLength == 0 || longLength > MAX_PATH) {
    lstrcpynW(path, full, MAX_PATH + 1);
  } else {
    lstrcpynW(path, longForm, MAX_PATH + 1);
  }
}

constexpr DWORD kTokenLabelBufferSize = sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE;

// What the check reads from a token: its user and its integrity level.
struct TokenIdentity {
  alignas(TOKEN_USER) BYTE user[kTokenUserBufferSize];
  alignas(TOKEN_MANDATORY_LABEL) BYTE label[kTokenLabelBufferSize];
  bool labelled = false;  // false: the token has no integrity level

  PSID User() { return reinterpret_cast<TOKEN_USER*>(user)->User.Sid; }
  PSID Integrity() {
    return labelled ? reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label)->Label.Sid : nullptr;
  }
};

// The integrity level of a token, where the system has them.
bool ReadTokenIntegrity(HANDLE token, BYTE* buffer, DWORD size) {
  DWORD needed = 0;
  return GetTokenInformation(token, TokenIntegrityLevel, buffer, size, &needed) != FALSE;
}

// The system has integrity levels when this process's token carries one.
bool SystemHasIntegrityLevels() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_MANDATORY_LABEL) BYTE label[kTokenLabelBufferSize];
  const bool labelled = ReadTokenIntegrity(token, label, sizeof label);
  CloseHandle(token);
  return labelled;
}

// The client's token user and integrity level, read while this thread
// impersonates the client; the thread's own impersonation (a host may call us
// while impersonating) is put back afterwards.
bool ReadPeerIdentity(HANDLE pipe, TokenIdentity* peer) {
  HANDLE saved = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &saved) &&
      GetLastError() != ERROR_NO_TOKEN)
    return false;
  bool read = false;
  if (ImpersonateNamedPipeClient(pipe)) {
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      DWORD needed = 0;
      read = GetTokenInformation(token, TokenUser, peer->user, sizeof peer->user, &needed) != FALSE;
      peer->labelled = ReadTokenIntegrity(token, peer->label, sizeof peer->label);
      CloseHandle(token);
    }
    // A thread left in the client's identity must never run on.
    if (!SetThreadToken(nullptr, saved)) {
      RevertToSelf();
      read = false;
    }
  }
  if (saved != nullptr) CloseHandle(saved);
  return read;
}

PeerVerdict CheckPeerToken(HANDLE pipe) {
  TokenIdentity peer;
  alignas(TOKEN_USER) BYTE self[kTokenUserBufferSize];
  if (!ReadPeerIdentity(pipe, &peer) || !ReadProcessUser(self, sizeof self))
    return PeerVerdict::kUnknownUser;
  if (!IsAcceptedPeerUser(peer.User(), reinterpret_cast<TOKEN_USER*>(self)->User.Sid))
    return PeerVerdict::kWrongUser;
  return IsAcceptedPeerIntegrity(peer.Integrity(), SystemHasIntegrityLevels())
             ? PeerVerdict::kAccepted
             : PeerVerdict::kLowIntegrity;
}

bool ReadProcessImage(DWORD processId, wchar_t (&image)[MAX_PATH + 1]) {
  const auto queryImage = Kernel32Function<QueryImageNameFunction>("QueryFullProcessImageNameW");
  if (queryImage == nullptr) return false;
  HANDLE process = OpenProcess(kProcessQueryLimitedInformation, FALSE, processId);
  if (process == nullptr) return false;
  DWORD length = MAX_PATH + 1;
  const BOOL read = queryImage(process, 0, image, &length);
  CloseHandle(process);
  return read != FALSE;
}

// The value from the first setting view that holds it.
LSTATUS ReadServiceImageValue(wchar_t (&value)[MAX_PATH + 1], DWORD* type) {
  LSTATUS status = ERROR_FILE_NOT_FOUND;
  for (const REGSAM view : kSettingViews) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceServiceKey, 0, KEY_QUERY_VALUE | view, &key) !=
        ERROR_SUCCESS)
      continue;
    DWORD size = sizeof value - sizeof(wchar_t);  // room for a terminator the value may lack
    status = RegQueryValueExW(key, kDeviceServiceImageValue, nullptr, type,
                              reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (status != ERROR_FILE_NOT_FOUND) return status;
  }
  return status;
}
}  // namespace

PeerPolicy ReadPeerPolicy() {
  PeerPolicy policy;
  wchar_t value[MAX_PATH + 1] = {};
  DWORD type = 0;
  if (ReadServiceImageValue(value, &type) != ERROR_SUCCESS) return policy;
  if (type == REG_EXPAND_SZ) {
    const DWORD length = ExpandEnvironmentStringsW(value, policy.serviceImage, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH + 1) policy.serviceImage[0] = L'\0';
  } else if (type == REG_SZ) {
    lstrcpynW(policy.serviceImage, value, MAX_PATH + 1);
  }
  if (policy.serviceImage[0] != L'\0') LongFullPath(policy.serviceImage);
  return policy;
}

PeerVerdict CheckPipePeer(HANDLE pipe, const PeerPolicy& policy, DWORD* processId) {
  const auto clientProcessId =
      Kernel32Function<GetClientProcessIdFunction>("GetNamedPipeClientProcessId");
  ULONG id = 0;
  const bool known = clientProcessId != nullptr && clientProcessId(pipe, &id);
  *processId = known ? id : 0;
  const PeerVerdict identity = CheckPeerToken(pipe);
  if (identity != PeerVerdict::kAccepted) return identity;
  // Before Vista the client's process cannot be learnt: no program check there.
  if (policy.serviceImage[0] == L'\0' || clientProcessId == nullptr) return PeerVerdict::kAccepted;
  wchar_t image[MAX_PATH + 1] = {};
  if (!known || !ReadProcessImage(id, image)) return PeerVerdict::kUnknownImage;
  return SameImagePath(image, policy.serviceImage) ? PeerVerdict::kAccepted
                                                   : PeerVerdict::kWrongImage;
}

bool IsAcceptedPeerUser(PSID peer, PSID self) {
  if (!IsValidSid(peer)) return false;
  if (IsValidSid(self) && EqualSid(peer, self)) return true;
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid}) {
    if (IsWellKnownSid(peer, type)) return true;
  }
  return false;
}

bool IsAcceptedPeerIntegrity(PSID integrity, bool systemHasIntegrityLevels) {
  if (integrity == nullptr) return !systemHasIntegrityLevels;
  const SID_IDENTIFIER_AUTHORITY labels = SECURITY_MANDATORY_LABEL_AUTHORITY;
  if (!IsValidSid(integrity) || *GetSidSubAuthorityCount(integrity) != 1 ||
      std::memcmp(GetSidIdentifierAuthority(integrity), &labels, sizeof labels) != 0)
    return false;
  return *GetSidSubAuthority(integrity, 0) >= SECURITY_MANDATORY_MEDIUM_RID;
}

bool SameImagePath(const wchar_t* left, const wchar_t* right) {
  wchar_t a[MAX_PATH + 1];
  wchar_t b[MAX_PATH + 1];
  lstrcpynW(a, left, MAX_PATH + 1);
  lstrcpynW(b, right, MAX_PATH + 1);
  LongFullPath(a);
  LongFullPath(b);
  return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a, -1, b, -1) == CSTR_EQUAL;
}
}  // namespace vel
