// The in-program device service of the device tests.
#include "tests/e2e/device/scripted_service.h"

#include <aclapi.h>
#include <sddl.h>

namespace vel::e2e {
namespace {
// Plays the device service as a pipe client on one worker thread. The thread retries until the
// module's pipe exists, notes its security, then reads and answers requests until the pipe closes
// or the script runs out. Its findings are plain members without a lock: each accessor joins the
// thread before reading them, so a test has to let the module close its end first.
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\velmon_device_message";
constexpr DWORD kConnectTimeoutMs = 20000;
constexpr DWORD kRetryMs = 5;
constexpr DWORD kReadLimit = 8192;

std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring result(text);
  LocalFree(text);
  return result;
}

PipeSecurityView ReadSecurity(HANDLE pipe) {
  PipeSecurityView view;
  PACL dacl = nullptr;
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                      DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                      &dacl, &sacl, &descriptor) != ERROR_SUCCESS)
    return view;
  view.read = true;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    // Allowed and denied entries share one layout.
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE || ace->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* entry = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      // SidStart is the first part of a SID stored inside the entry, so its address serves as the
      // PSID.
      view.dacl.push_back({ace->AceType, entry->Mask, SidText(&entry->SidStart)});
    }
  }
  for (DWORD i = 0; sacl != nullptr && i < sacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (GetAce(sacl, i, reinterpret_cast<void**>(&ace)) &&
        ace->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE)
      view.labelSids.push_back(
          SidText(&reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace)->SidStart));
  }
  // The DACL and SACL pointers lead into this one allocation, so it is freed only after both
  // loops.
  LocalFree(descriptor);
  return view;
}

HANDLE OpenModulePipe() {
  const DWORD start = GetTickCount();
  // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms.
  while (GetTickCount() - start < kConnectTimeoutMs) {
    // READ_CONTROL is the right that GetSecurityInfo needs to read the DACL and label.
    HANDLE pipe = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    Sleep(kRetryMs);
  }
  return INVALID_HANDLE_VALUE;
}
}  // namespace

ScriptedService::ScriptedService(std::vector<Bytes> replies) : replies_(std::move(replies)) {
  running_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = CreateThread(nullptr, 0, &ScriptedService::Run, this, 0, nullptr);
  if (thread_ != nullptr) WaitForSingleObject(running_, INFINITE);
}

ScriptedService::~ScriptedService() {
  Join();
  CloseHandle(running_);
}

DWORD WINAPI ScriptedService::Run(void* self) {
  auto* service = static_cast<ScriptedService*>(self);
  // Signalled before connecting, not after: the caller creates the pipe only once the constructor
  // has returned, so waiting for a connection there would stall both sides.
  SetEvent(service->running_);
  service->Serve();
  return 0;
}

void ScriptedService::Serve() {
  HANDLE pipe = OpenModulePipe();
  if (pipe == INVALID_HANDLE_VALUE) return;
  connected_ = true;
  // A client handle starts in byte mode; message mode makes one ReadFile return one request.
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  security_ = ReadSecurity(pipe);
  // Serves until the module closes its end; a request beyond the script
  // drops the connection, as a service that stopped answering would.
  Bytes request(kReadLimit);
  DWORD read = 0;
  while (ReadFile(pipe, request.data(), kReadLimit, &read, nullptr)) {
    requests_.emplace_back(request.begin(), request.begin() + read);
    // The request is recorded before this check, so a surplus one still counts: one reply and two
    // requests leave two entries.
    if (requests_.size() > replies_.size()) break;
    const Bytes& reply = replies_[requests_.size() - 1];
    DWORD written = 0;
    if (!WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr)) break;
  }
  CloseHandle(pipe);
}

// Clearing thread_ makes repeated calls harmless, as the accessors and the destructor all come
// through here.
void ScriptedService::Join() {
  if (thread_ == nullptr) return;
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

bool ScriptedService::Connected() {
  Join();
  return connected_;
}

const PipeSecurityView& ScriptedService::Security() {
  Join();
  return security_;
}

const std::vector<Bytes>& ScriptedService::Requests() {
  Join();
  return requests_;
}

std::wstring ProcessUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  // Room for TOKEN_USER and the SID behind it, which takes at most 68 bytes. The Sid pointer leads
  // into this buffer, so the text is made before it goes out of scope.
  BYTE buffer[256];
  DWORD size = 0;
  std::wstring sid;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
    sid = SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  CloseHandle(token);
  return sid;
}
}  // namespace vel::e2e
