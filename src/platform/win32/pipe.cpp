// The module's server end of the device pipe: its security descriptor, its
// creation, the bounded wait for a checked device service, one exchange with
// a deadline, and a fresh instance when the service is lost. Every operation
// is overlapped and ends (done or cancelled) before the call that started it
// returns; no thread is started.
#include "device/pipe.h"

#include <windows.h>
// sddl.h needs windows.h first.
#include <sddl.h>

#include <cstdio>

#include "platform/transport.h"
#include "platform/win32/pipe_peer.h"
#include "platform/win32/session_acl.h"
#include "support/log.h"

namespace vel {
namespace {
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\velmon_device_message";
constexpr DWORD kAclBufferSize = 1024;
constexpr BYTE kLabelledMajorVersion = 6;
// PIPE_REJECT_REMOTE_CLIENTS exists from Vista on; XP refuses the flag.
constexpr BYTE kRejectRemoteMajorVersion = 6;
// Low integrity, no write up: low-integrity processes of the user may open it.
constexpr char kLowIntegrityLabel[] = "S:(ML;;NW;;;LW)";

constexpr wchar_t kWaitSetting[] = L"VELCSP_DEVICE_WAIT_MS";
constexpr DWORD kDefaultWaitMs = 15000;
// On-token key generation takes tens of seconds.
constexpr wchar_t kExchangeSetting[] = L"VELCSP_EXCHANGE_TIMEOUT_MS";
constexpr DWORD kDefaultExchangeMs = 60000;

// The channel of this process.
struct Channel {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // manual reset, for the one operation under way
  bool open = false;       // from CreateDevicePipe to CloseDevicePipe
  bool connected = false;  // a checked device service is on the pipe
  DWORD waitMs = kDefaultWaitMs;
  DWORD exchangeMs = kDefaultExchangeMs;
  PeerPolicy policy;
  void (*onServiceLost)() = nullptr;
};
Channel channel;

class Deadline {
 public:
  explicit Deadline(DWORD spanMs) : start_(GetTickCount()), spanMs_(spanMs) {}
  DWORD RemainingMs() const {
    const DWORD elapsed = GetTickCount() - start_;
    return elapsed >= spanMs_ ? 0 : spanMs_ - elapsed;
  }

 private:
  DWORD start_;
  DWORD spanMs_;
};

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

BYTE MajorVersion() { return LOBYTE(LOWORD(GetVersion())); }

// Connecting is for this user, SYSTEM and the Administrators. Any other
// user's module may add its own instance of the machine-wide name, nothing
// more. Before Vista, where the pipe cannot refuse remote clients by itself,
// the NETWORK group is denied everything.
bool BuildPipeDacl(ACL* acl, bool denyNetwork) {
  return InitializeAcl(acl, kAclBufferSize, ACL_REVISION) &&
         (!denyNetwork || AddWellKnownAce(acl, WinNetworkSid, GENERIC_ALL, true)) &&
         AddSessionUserAces(acl) &&
         AddWellKnownAce(acl, WinAuthenticatedUserSid, FILE_CREATE_PIPE_INSTANCE, false);
}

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

// A decimal count of milliseconds from the environment, else the default.
DWORD MillisecondsSetting(const wchar_t* name, DWORD fallback) {
  wchar_t text[16] = {};
  const DWORD length = GetEnvironmentVariableW(name, text, ARRAYSIZE(text));
  if (length == 0 || length >= ARRAYSIZE(text)) return fallback;
  DWORD value = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (text[i] < L'0' || text[i] > L'9' || value > (MAXDWORD - 9) / 10) return fallback;
    value = value * 10 + static_cast<DWORD>(text[i] - L'0');
  }
  return value;
}

// kGone: the client's end is closed (the service ended, crashed or left).
enum class Outcome { kDone, kFailed, kTimedOut, kGone };

bool IsClientGone(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

Outcome FailureOutcome() { return IsClientGone(GetLastError()) ? Outcome::kGone : Outcome::kFailed; }

// The count of an operation that has finished.
Outcome Finished(OVERLAPPED& overlapped, DWORD* transferred) {
  DWORD count = 0;
  if (!GetOverlappedResult(channel.pipe, &overlapped, &count, FALSE)) return FailureOutcome();
  if (transferred != nullptr) *transferred = count;
  return Outcome::kDone;
}

// Waits for the operation under way on the channel's event. When the deadline
// passes first the operation is cancelled, and waited for, so that nothing is
// written into the caller's buffer after the return.
Outcome Complete(OVERLAPPED& overlapped, const Deadline& deadline, DWORD* transferred) {
  if (WaitForSingleObject(channel.event, deadline.RemainingMs()) == WAIT_OBJECT_0)
    return Finished(overlapped, transferred);
  CancelIo(channel.pipe);
  DWORD count = 0;
  // Done after all when it completed before the cancellation took hold.
  if (!GetOverlappedResult(channel.pipe, &overlapped, &count, TRUE)) return Outcome::kTimedOut;
  if (transferred != nullptr) *transferred = count;
  return Outcome::kDone;
}

// Starts an overlapped operation (the call resets the event itself). One that
// completes at once needs no wait: most writes and many reads do.
template <typename Start>
Outcome Run(Start start, const Deadline& deadline, DWORD* transferred) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = channel.event;
  if (start(&overlapped)) return Finished(overlapped, transferred);
  if (GetLastError() != ERROR_IO_PENDING) return FailureOutcome();
  return Complete(overlapped, deadline, transferred);
}

enum class Listening { kConnected, kGone, kFailed, kTimedOut };

// One wait for a client on the disconnected instance.
Listening ListenOnce(const Deadline& deadline) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = channel.event;
  ResetEvent(channel.event);
  if (ConnectNamedPipe(channel.pipe, &overlapped)) return Listening::kConnected;
  switch (GetLastError()) {
    case ERROR_PIPE_CONNECTED:  // it came between creation and the wait
      return Listening::kConnected;
    case ERROR_NO_DATA:  // it came and left
      return Listening::kGone;
    case ERROR_IO_PENDING:
      break;
    default:
      return Listening::kFailed;
  }
  switch (Complete(overlapped, deadline, nullptr)) {
    case Outcome::kDone:
      return Listening::kConnected;
    case Outcome::kTimedOut:
      return Listening::kTimedOut;
    case Outcome::kFailed:
    case Outcome::kGone:
      break;
  }
  return Listening::kGone;
}

void LogRefusedPeer(PeerVerdict verdict, DWORD processId) {
  const char* reason = verdict == PeerVerdict::kWrongUser      ? "another user"
                       : verdict == PeerVerdict::kLowIntegrity ? "low integrity"
                       : verdict == PeerVerdict::kWrongImage   ? "another program"
                       : verdict == PeerVerdict::kUnknownImage ? "program unknown"
                                                               : "user unknown";
  WriteLog("ConnectDevicePipe: client refused (%s), pid %lu", reason, processId);
}

// Waits until a checked device service is on the pipe or the deadline has
// passed. Clients that leave at once or fail the check are disconnected and
// the wait goes on.
bool AwaitCheckedService(const Deadline& deadline) {
  for (;;) {
    switch (ListenOnce(deadline)) {
      case Listening::kConnected: {
        DWORD processId = 0;
        const PeerVerdict verdict = CheckPipePeer(channel.pipe, channel.policy, &processId);
        if (verdict == PeerVerdict::kAccepted) {
          channel.connected = true;
          return true;
        }
        LogRefusedPeer(verdict, processId);
        break;
      }
      case Listening::kGone:
        break;
      case Listening::kFailed:
      case Listening::kTimedOut:
        return false;
    }
    DisconnectNamedPipe(channel.pipe);
    if (deadline.RemainingMs() == 0) return false;
  }
}

// The rest of a reply too long for the buffer, so the next exchange starts
// on a message boundary.
Outcome DiscardRestOfMessage(const Deadline& deadline) {
  std::uint8_t scratch[kPipeBufferSize];
  for (;;) {
    const Outcome outcome = Run(
        [&](OVERLAPPED* overlapped) {
          return ReadFile(channel.pipe, scratch, sizeof scratch, nullptr, overlapped);
        },
        deadline, nullptr);
    if (outcome != Outcome::kFailed || GetLastError() != ERROR_MORE_DATA) return outcome;
  }
}

// One request and its reply, or the reason there is none.
Outcome Exchange(const std::uint8_t* request, int length, std::uint8_t* reply,
                 DWORD* replyLength, const Deadline& deadline) {
  Outcome outcome = Run(
      [&](OVERLAPPED* overlapped) {
        return WriteFile(channel.pipe, request, static_cast<DWORD>(length), nullptr, overlapped);
      },
      deadline, nullptr);
  if (outcome != Outcome::kDone) return outcome;
  outcome = Run(
      [&](OVERLAPPED* overlapped) {
        return ReadFile(channel.pipe, reply, kPipeBufferSize, nullptr, overlapped);
      },
      deadline, replyLength);
  if (outcome != Outcome::kFailed || GetLastError() != ERROR_MORE_DATA) return outcome;
  // Too long for the buffer: refused, the channel kept in step.
  const Outcome rest = DiscardRestOfMessage(deadline);
  return rest == Outcome::kTimedOut || rest == Outcome::kGone ? rest : Outcome::kFailed;
}

void LogCreateFailure(DWORD error) {
  if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)
    WriteLog("CreateDevicePipe: the pipe name is held by another process-Err:0x%lX!", error);
  else
    WriteLog("CreateDevicePipe-Err:0x%lX!", error);
}

// One instance of the pipe, its descriptor built afresh; true when it exists.
bool CreateInstance() {
  const BYTE major = MajorVersion();
  PipeSecurity security;
  if (!InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !BuildPipeDacl(reinterpret_cast<ACL*>(security.acl), major < kRejectRemoteMajorVersion) ||
      !SetSecurityDescriptorDacl(&security.descriptor, TRUE, reinterpret_cast<ACL*>(security.acl),
                                 FALSE))
    return false;
  if (major == kLabelledMajorVersion && !AddLowIntegrityLabel(security)) return false;
  // Not inheritable: a child process of the host must not get the channel.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &security.descriptor, FALSE};
  const DWORD mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                     (major >= kRejectRemoteMajorVersion ? PIPE_REJECT_REMOTE_CLIENTS : 0);
  channel.pipe = CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, mode,
                                  PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0,
                                  &attributes);
  if (channel.pipe != INVALID_HANDLE_VALUE) return true;
  LogCreateFailure(GetLastError());
  return false;
}

void CloseInstance() {
  if (channel.pipe == INVALID_HANDLE_VALUE) return;
  DisconnectNamedPipe(channel.pipe);
  CloseHandle(channel.pipe);
  channel.pipe = INVALID_HANDLE_VALUE;
}

// The service is gone, or it left a request unanswered past its deadline and
// may still answer it: its instance is closed, so that no late reply is ever
// taken for a later request's, and a fresh one is made at once, which a
// service that starts again finds listening. Whatever the old service did
// for this process is void: its device handles, and the PINs cached while
// it served, since the tokens may have changed hands meanwhile.
void ReplaceLostService(const char* why) {
  WriteLog("TransactDevicePipe: %s, channel reset", why);
  channel.connected = false;
  CloseInstance();
  if (channel.onServiceLost != nullptr) channel.onServiceLost();
  CreateInstance();
}

// A checked service on the channel, waited for as at load; false when none
// came within the bound (the request fails, the next one waits again).
bool ReachService() {
  if (channel.pipe == INVALID_HANDLE_VALUE && !CreateInstance()) return false;
  return AwaitCheckedService(Deadline(channel.waitMs));
}
}  // namespace

bool CreateDevicePipe() {
  channel.waitMs = MillisecondsSetting(kWaitSetting, kDefaultWaitMs);
  channel.exchangeMs = MillisecondsSetting(kExchangeSetting, kDefaultExchangeMs);
  channel.policy = ReadPeerPolicy();
  channel.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (channel.event == nullptr) return false;
  if (!CreateInstance()) {
    CloseHandle(channel.event);
    channel.event = nullptr;
    return false;
  }
  channel.open = true;
  return true;
}

bool AwaitDeviceService() {
  if (channel.pipe == INVALID_HANDLE_VALUE) return false;
  if (AwaitCheckedService(Deadline(channel.waitMs))) return true;
  CloseDevicePipe();
  return false;
}

bool ConnectDevicePipe() { return CreateDevicePipe() && AwaitDeviceService(); }

bool CloseDevicePipe() {
  CloseInstance();
  if (channel.event != nullptr) {
    CloseHandle(channel.event);
    channel.event = nullptr;
  }
  channel.open = false;
  channel.connected = false;
  return true;
}

void SetServiceLostHandler(void (*handler)()) { channel.onServiceLost = handler; }

bool TransactDevicePipe(const std::uint8_t* request, int length, std::uint8_t* reply,
                        unsigned* replyLength) {
  if (!channel.open || length < 0) return false;
  if (!channel.connected && !ReachService()) return false;
  DWORD read = 0;
  char why[64];
  switch (Exchange(request, length, reply, &read, Deadline(channel.exchangeMs))) {
    case Outcome::kDone:
      *replyLength = read;
      return true;
    case Outcome::kTimedOut:
      std::snprintf(why, sizeof why, "no reply within %lu ms", channel.exchangeMs);
      ReplaceLostService(why);
      return false;
    case Outcome::kGone:
      ReplaceLostService("the device service left");
      return false;
    case Outcome::kFailed:
      break;
  }
  return false;
}
}  // namespace vel
