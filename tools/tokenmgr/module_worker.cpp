// The module's thread: loading, the device list, and the window's requests.
#include "tools/tokenmgr/module_worker.h"

#include <algorithm>
#include <cstring>

#include "card/session.h"
#include "card/status.h"
#include "support/wipe.h"
#include "tools/tokentool/token_access.h"

namespace tokenmgr {
namespace {
using tokentool::LockedToken;
using tokentool::ModuleApi;

// The device list's period: a token shows or goes within about a second.
constexpr DWORD kPollMs = 1000;
// How soon a failed load (no device service) is tried again; each try waits
// for the service as long as the module's start does.
constexpr DWORD kReloadPauseMs = 3000;

template <typename Reply>
void PostReply(HWND window, UINT message, std::unique_ptr<Reply> reply) {
  if (PostMessageW(window, message, 0, reinterpret_cast<LPARAM>(reply.get()))) reply.release();
}

void PostState(HWND window, ServiceState state) {
  PostMessageW(window, kWorkerService, static_cast<WPARAM>(state), 0);
}

std::string SerialOf(const ModuleApi& api, const std::string& name) {
  tokentool::TokenLock lock(api);
  if (!lock.Held()) return std::string();
  DeviceHandle handle = 0;
  api.VelCSP_OpenDev(name.c_str(), static_cast<int>(name.size()), &handle);
  if (handle == 0) return std::string();
  std::string serial = tokentool::ReadSerial(api, handle);
  api.VelCSP_CloseDev(handle);
  return serial;
}

int PinLength(const char (&pin)[vel::kPinCaptureSize]) {
  return static_cast<int>(strnlen(pin, vel::kPinEntryMaxLength));
}

ChangeVerdict ChangeOnToken(const ModuleApi& api, const PinChangeRequest& request) {
  LockedToken token(api, request.name);
  if (token.Status() != tokentool::kExitOk)
    return JudgeChange(vel::kTokenFailed, token.Status() != tokentool::kExitNoToken, kTriesUnknown,
                       kTriesUnknown);
  const bool user = request.kind == PinKind::kUser;
  const int keyReference = user ? vel::kKeyRefUserPin : vel::kKeyRefSoPin;
  const DeviceHandle handle = token.Handle();
  const int before = api.Velxe_GetPinTime(handle, keyReference, 0);
  // A blocked PIN is not tried.
  if (before == 0) return JudgeChange(vel::kSwPinBlocked, true, 0, 0);
  const int currentLength = PinLength(request.current);
  const int freshLength = PinLength(request.fresh);
  int result = vel::kTokenFailed;
  if (user) {
    // The current PIN is proven first: the change marks the delivered PIN
    // as replaced before the token has checked the current one, so a wrong
    // one would hide that the delivered PIN is still set. The module caches
    // a verified PIN; it goes again at once.
    if (api.Vel_ToKenVerifyUser(handle, request.current, currentLength) == vel::kTokenOk)
      result = api.Vel_ToKenChangeUser(handle, request.current, currentLength, request.fresh,
                                       freshLength);
    api.ClearPinFromMem(nullptr);
  } else {
    result =
        api.Vel_ToKenChangeSo(handle, request.current, currentLength, request.fresh, freshLength);
  }
  const bool present = token.Present();
  const int after = result != vel::kTokenOk && present
                        ? api.Velxe_GetPinTime(handle, keyReference, 0)
                        : kTriesUnknown;
  return JudgeChange(result, present, before, after);
}
}  // namespace

PinChangeRequest::~PinChangeRequest() {
  vel::SecureWipe(current, sizeof current);
  vel::SecureWipe(fresh, sizeof fresh);
}

ModuleWorker::ModuleWorker(HWND window) : window_(window) {
  InitializeCriticalSection(&lock_);
  wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

ModuleWorker::~ModuleWorker() {
  EnterCriticalSection(&lock_);
  stop_ = true;
  LeaveCriticalSection(&lock_);
  if (thread_ != nullptr) {
    SetEvent(wake_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  if (wake_ != nullptr) CloseHandle(wake_);
  DeleteCriticalSection(&lock_);
}

bool ModuleWorker::Start() {
  if (wake_ == nullptr) return false;
  thread_ = CreateThread(nullptr, 0, &ModuleWorker::ThreadMain, this, 0, nullptr);
  return thread_ != nullptr;
}

void ModuleWorker::ReadDetails(const std::string& name) {
  Queue({Job::Kind::kDetails, name, false, nullptr});
}

void ModuleWorker::ChangePin(std::unique_ptr<PinChangeRequest> request) {
  const std::string name = request->name;
  Queue({Job::Kind::kPin, name, false, std::move(request)});
}

void ModuleWorker::UpdateStore(const std::string& name, bool registering) {
  Queue({Job::Kind::kStore, name, registering, nullptr});
}

void ModuleWorker::Queue(Job job) {
  EnterCriticalSection(&lock_);
  jobs_.push_back(std::move(job));
  LeaveCriticalSection(&lock_);
  SetEvent(wake_);
}

bool ModuleWorker::Stopping() {
  EnterCriticalSection(&lock_);
  const bool stop = stop_;
  LeaveCriticalSection(&lock_);
  return stop;
}

DWORD WINAPI ModuleWorker::ThreadMain(void* self) {
  static_cast<ModuleWorker*>(self)->Run();
  return 0;
}

void ModuleWorker::Run() {
  if (!LoadModule()) return;
  for (;;) {
    for (;;) {
      EnterCriticalSection(&lock_);
      const bool stop = stop_;
      std::optional<Job> job;
      if (!stop && !jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      LeaveCriticalSection(&lock_);
      if (stop) return;
      if (!job) break;
      RunJob(*job);
    }
    Poll();
    WaitForSingleObject(wake_, kPollMs);
  }
}

// Until the device service answers; false when the program should end.
bool ModuleWorker::LoadModule() {
  PostState(window_, ServiceState::kConnecting);
  for (;;) {
    const int status = tokentool::LoadModule(&api_);
    if (status == tokentool::kExitOk && HasManagerExports(api_)) break;
    if (status != tokentool::kExitNoService) {
      PostState(window_, ServiceState::kModuleMissing);
      return false;
    }
    PostState(window_, ServiceState::kNoService);
    WaitForSingleObject(wake_, kReloadPauseMs);
    if (Stopping()) return false;
  }
  PostState(window_, ServiceState::kReady);
  return true;
}

// Only the list is asked for; a token that appears gives its serial once.
void ModuleWorker::Poll() {
  std::vector<std::string> names;
  if (!tokentool::ListDevices(api_, &names)) {
    if (!serviceLost_) PostState(window_, ServiceState::kNoService);
    serviceLost_ = true;
    return;
  }
  const bool recovered = serviceLost_;
  if (recovered) PostState(window_, ServiceState::kReady);
  serviceLost_ = false;
  std::vector<TokenEntry> now;
  for (const std::string& name : names) {
    const auto known = std::find_if(tokens_.begin(), tokens_.end(),
                                    [&](const TokenEntry& entry) { return entry.name == name; });
    now.push_back(known != tokens_.end() ? *known : TokenEntry{name, SerialOf(api_, name)});
  }
  if (now == tokens_ && listed_ && !recovered) return;
  tokens_ = now;
  listed_ = true;
  PostReply(window_, kWorkerTokens, std::make_unique<std::vector<TokenEntry>>(now));
}

void ModuleWorker::RunJob(Job& job) {
  switch (job.kind) {
    case Job::Kind::kDetails:
      RunDetails(job.name);
      break;
    case Job::Kind::kPin:
      PostReply(job.pin->replyTo, kWorkerPinChanged,
                std::make_unique<ChangeVerdict>(ChangeOnToken(api_, *job.pin)));
      job.pin.reset();
      break;
    case Job::Kind::kStore:
      RunStore(job.name, job.registering);
      break;
  }
}

void ModuleWorker::RunDetails(const std::string& name) {
  auto reply = std::make_unique<DetailsReply>();
  HWND window = window_;
  reply->result = ReadToken(
      api_, name,
      [window](int container, int count) {
        PostMessageW(window, kWorkerProgress, static_cast<WPARAM>(container), count);
      },
      &reply->details);
  reply->details.name = name;
  // A serial that could not be read when the token appeared is known now.
  for (TokenEntry& entry : tokens_)
    if (reply->result == ReadResult::kRead && entry.name == name &&
        entry.serial != reply->details.serial) {
      entry.serial = reply->details.serial;
      PostReply(window_, kWorkerTokens, std::make_unique<std::vector<TokenEntry>>(tokens_));
    }
  PostReply(window_, kWorkerDetails, std::move(reply));
}

// The certificates are read whole before the store is touched: a token
// pulled during the read leaves the store as it was.
void ModuleWorker::RunStore(const std::string& name, bool registering) {
  auto reply = std::make_unique<StoreReply>();
  reply->name = name;
  reply->registering = registering;
  reply->read = ReadToken(
      api_, name, [](int, int) {}, &reply->details);
  reply->details.name = name;
  if (reply->read == ReadResult::kRead) {
    const auto certificates = UsableCertificates(reply->details);
    reply->certificates = certificates.size();
    if (!certificates.empty())
      reply->outcome = registering ? vel::tools::RegisterCertificates(certificates)
                                   : vel::tools::UnregisterCertificates(certificates);
  }
  PostReply(window_, kWorkerStore, std::move(reply));
}
}  // namespace tokenmgr
