// Who may be the client of the module's device pipe: the device service,
// running as this user or as one of the service accounts, at medium integrity
// or above, and, where the registry names its program, that program.
#pragma once
#include <windows.h>

namespace vel {
// Under HKEY_LOCAL_MACHINE: the full path of the device service's program.
constexpr wchar_t kDeviceServiceKey[] = L"SOFTWARE\\Velcsp";
constexpr wchar_t kDeviceServiceImageValue[] = L"DeviceServiceImage";

struct PeerPolicy {
  // The device service's program as a long full path; empty: any program.
  wchar_t serviceImage[MAX_PATH + 1] = {};
};

enum class PeerVerdict {
  kAccepted,
  kUnknownUser,   // the client's identity could not be read
  kWrongUser,     // neither this user nor a service account
  kLowIntegrity,  // below medium integrity: a sandboxed process of the user
  kUnknownImage,  // the client's program could not be read
  kWrongImage,    // not the registered device service program
};

// The policy from the registry; an absent or unreadable value names no program.
PeerPolicy ReadPeerPolicy();
// Checks the client connected to the pipe. The program check needs
// GetNamedPipeClientProcessId, which Windows before Vista lacks: skipped there.
// processId receives the client's process id when it can be learnt, else 0.
PeerVerdict CheckPipePeer(HANDLE pipe, const PeerPolicy& policy, DWORD* processId);

// The decisions themselves. A client's user is accepted when it is this
// process's user (self), SYSTEM, LocalService or NetworkService.
bool IsAcceptedPeerUser(PSID peer, PSID self);
// A client's integrity level (the mandatory label SID of its token; null when
// the token has none) is accepted from medium up. A token without one passes
// only where the system has no integrity levels (before Vista).
bool IsAcceptedPeerIntegrity(PSID integrity, bool systemHasIntegrityLevels);
// Two program paths name the same file: long forms, compared without case.
bool SameImagePath(const wchar_t* left, const wchar_t* right);
}  // namespace vel
