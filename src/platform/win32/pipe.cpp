// The module's server end of the device pipe: its security descriptor, its
// creation, the bounded wait for the device service, and one exchange.
#include "device/pipe.h"

#include <windows.h>
// sddl.h needs windows.h first.
#include <sddl.h>

#include "platform/transport.h"
#include "platform/win32/session_acl.h"

namespace vel {
namespace {
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\velmon_device_message";
constexpr DWORD kAclBufferSize = 1024;
constexpr BYTE kLabelledMajorVersion = 6;
// Low integrity, no write up: low-integrity processes of the user may open it.
constexpr char kLowIntegrityLabel[] = "S:(ML;;NW;;;LW)";

constexpr wchar_t kWaitSetting[] = L"VELCSP_DEVICE_WAIT_MS";
constexpr DWORD kDefaultWaitMs = 15000;
constexpr DWORD kPollIntervalMs = 5;

HANDLE pipeHandle = INVALID_HANDLE_VALUE;

// The descriptor the pipe is created with; owns what it points to until the
// pipe exists.
struct PipeSecurity {
  SECURITY_DESCRIPTOR descriptor{};
  alignas(DWORD) BYTE acl[kAclBufferSize]{};
  PSECURITY_DESCRIPTOR label = nullptr;

  PipeSecurity() = default;
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
  ~PipeSecurity() {
    if (label != nullptr) LocalFree(label);
  }
};

bool AddLowIntegrityLabel(PipeSecurity& security) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kLowIntegrityLabel, SDDL_REVISION_1,
                                                            &security.label, nullptr))
    return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL sacl = nullptr;
  return GetSecurityDescriptorSacl(security.label, &present, &sacl, &defaulted) &&
         SetSecurityDescriptorSacl(&security.descriptor, present, sacl, defaulted);
}

BYTE MajorVersion() { return LOBYTE(LOWORD(GetVersion())); }

// VELCSP_DEVICE_WAIT_MS as a decimal count of milliseconds, else the default.
DWORD DeviceWaitMs() {
  wchar_t text[16] = {};
  const DWORD length = GetEnvironmentVariableW(kWaitSetting, text, ARRAYSIZE(text));
  if (length == 0 || length >= ARRAYSIZE(text)) return kDefaultWaitMs;
  DWORD value = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (text[i] < L'0' || text[i] > L'9' || value > (MAXDWORD - 9) / 10) return kDefaultWaitMs;
    value = value * 10 + static_cast<DWORD>(text[i] - L'0');
  }
  return value;
}

bool SetPipeMode(DWORD mode) {
  return SetNamedPipeHandleState(pipeHandle, &mode, nullptr, nullptr) != FALSE;
}

// Polls the non-blocking pipe until the service has connected or the wait is over.
bool WaitForService(DWORD waitMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    // In non-blocking mode a fresh pipe answers TRUE or ERROR_PIPE_LISTENING
    // while it listens, and ERROR_PIPE_CONNECTED once a client has opened it.
    if (!ConnectNamedPipe(pipeHandle, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_PIPE_CONNECTED) return true;
      if (error != ERROR_PIPE_LISTENING) return false;
    }
    if (GetTickCount() - start >= waitMs) return false;
    Sleep(kPollIntervalMs);
  }
}

// The rest of a reply too long for the buffer, so the next exchange starts
// on a message boundary.
void DiscardRestOfMessage() {
  std::uint8_t scratch[kPipeBufferSize];
  DWORD read = 0;
  while (!ReadFile(pipeHandle, scratch, sizeof scratch, &read, nullptr) &&
         GetLastError() == ERROR_MORE_DATA) {
  }
}
}  // namespace

bool CreateDevicePipe() {
  PipeSecurity security;
  auto* acl = reinterpret_cast<ACL*>(security.acl);
  if (!InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !BuildSessionUserDacl(acl, kAclBufferSize) ||
      !SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE))
    return false;
  if (MajorVersion() == kLabelledMajorVersion && !AddLowIntegrityLabel(security)) return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &security.descriptor, TRUE};
  pipeHandle = CreateNamedPipeW(
      kPipeName, PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, &attributes);
  return pipeHandle != INVALID_HANDLE_VALUE;
}

bool ConnectDevicePipe() {
  if (!CreateDevicePipe()) return false;
  const bool connected = SetPipeMode(PIPE_READMODE_MESSAGE | PIPE_NOWAIT) &&
                         WaitForService(DeviceWaitMs()) &&
                         SetPipeMode(PIPE_READMODE_MESSAGE | PIPE_WAIT);
  if (!connected) CloseDevicePipe();
  return connected;
}

bool CloseDevicePipe() {
  if (pipeHandle != INVALID_HANDLE_VALUE) {
    DisconnectNamedPipe(pipeHandle);
    CloseHandle(pipeHandle);
    pipeHandle = INVALID_HANDLE_VALUE;
  }
  return true;
}

bool TransactDevicePipe(const std::uint8_t* request, int length, std::uint8_t* reply,
                        unsigned* replyLength) {
  if (pipeHandle == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  if (!WriteFile(pipeHandle, request, static_cast<DWORD>(length), &written, nullptr)) return false;
  // Waits until the service has read the whole request.
  FlushFileBuffers(pipeHandle);
  DWORD read = 0;
  if (!ReadFile(pipeHandle, reply, kPipeBufferSize, &read, nullptr)) {
    if (GetLastError() == ERROR_MORE_DATA) DiscardRestOfMessage();
    return false;
  }
  *replyLength = read;
  return true;
}
}  // namespace vel
