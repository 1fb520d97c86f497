// The fault rig: devsvc.exe with a traced token, the module over it, and the
// helpers every row of the table uses.
#include "tests/e2e/faults/fault_rig.h"

#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sim/devsvc/detached_thread.h"

namespace vel::e2e {
namespace {
// The first three are the values of PP_CONTAINER, CRYPT_SILENT and PP_KEYEXCHANGE_PIN in
// wincrypt.h.
constexpr DWORD kPpContainer = 6;
constexpr DWORD kCryptSilent = 0x40;
constexpr DWORD kPpKeyExchangePin = 32;
// Covers the rig's life from its constructor to its destructor, so starting the service and
// loading the module count too.
constexpr DWORD kRowLimitMs = 120000;
constexpr std::size_t kTraceTail = 600;  // the last APDUs, shown when a row hangs

// A missing export leaves the pointer null; LoadModule looks for that once all are resolved.
template <typename Function>
void Resolve(HMODULE module, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The trace is what ApdusTraced counts and what EndHungRow prints.
DevsvcOptions TracedService() {
  DevsvcOptions options;
  options.arguments = {L"--trace"};
  return options;
}
}  // namespace

// The watchdog starts in the body, after rowDone_ exists, because Watch waits on that event at
// once.
FaultRig::FaultRig()
    : service_(TracedService()), rowDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  watchdog_ = std::thread([this] { Watch(); });
}

// The event is set first so that the watchdog returns and can be joined. Its handle is closed only
// after the join, as the thread may still be waiting on it. The module is unloaded while service_
// is still alive.
FaultRig::~FaultRig() {
  SetEvent(rowDone_);
  watchdog_.join();
  CloseHandle(rowDone_);
  UnloadModule();
}

// Runs on the watchdog thread. If the event is set in time it simply returns; after 120000 ms it
// ends the whole process, since a blocked row can't be unwound from another thread.
void FaultRig::Watch() {
  if (WaitForSingleObject(rowDone_, kRowLimitMs) != WAIT_TIMEOUT) return;
  EndHungRow(*this, "the row");
}

// Fills why only on failure. The stage set before each step is what a hang report names.
bool FaultRig::Start(std::string* why) {
  SetStage("starting the device service");
  if (!service_.Start()) {
    *why = "devsvc.exe did not start";
    return false;
  }
  return LoadModule(why);
}

// The old module goes before the service is started, so the new load begins with fresh module
// state. Provider contexts and token handles from before the call are void afterwards; token_
// holds a new one.
bool FaultRig::RestartServiceAndModule(std::string* why) {
  UnloadModule();
  if (!service_.Start()) {
    *why = "devsvc.exe did not start again";
    return false;
  }
  return LoadModule(why);
}

// On failure after the load the module stays loaded, and the destructor or the next UnloadModule
// frees it.
bool FaultRig::LoadModule(std::string* why) {
  SetStage("loading the module");
  // Both limits are set before the load and lie far below the row's 120 seconds, so the module can
  // report its own timeout before the watchdog steps in.
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
  SetEnvironmentVariableW(L"VELCSP_EXCHANGE_TIMEOUT_MS", L"5000");
  module_ = LoadLibraryW((ProgramDirectory() + L"velcsp.dll").c_str());
  if (module_ == nullptr) {
    *why = "velcsp.dll did not load: " + std::to_string(GetLastError());
    return false;
  }
  Resolve(module_, "VelCSP_OpenDev", &api_.OpenDev);
  Resolve(module_, "VelCSP_CloseDev", &api_.CloseDev);
  Resolve(module_, "Vel_TokenCreateCon", &api_.CreateCon);
  Resolve(module_, "Vel_TokenFindCon", &api_.FindCon);
  Resolve(module_, "Vel_TokenListContainer", &api_.ListContainer);
  Resolve(module_, "Vel_TokenGetCert", &api_.GetCert);
  Resolve(module_, "Vel_TokenGetCertSize", &api_.GetCertSize);
  Resolve(module_, "Vel_TokenWrtCert", &api_.WrtCert);
  Resolve(module_, "Vel_TokenImportRsaKeyObj", &api_.ImportRsaKeyObj);
  Resolve(module_, "TokenGenKeyPair", &api_.GenKeyPair);
  Resolve(module_, "TokenRsaPrivate", &api_.RsaPrivate);
  Resolve(module_, "TokenDeleteCon", &api_.DeleteCon);
  Resolve(module_, "Vel_ToKenVerifyUser", &api_.VerifyUser);
  Resolve(module_, "ClearPinFromMem", &api_.ClearPin);
  Resolve(module_, "LockUKey", &api_.Lock);
  Resolve(module_, "UnlockUKey", &api_.Unlock);
  Resolve(module_, "Vel_CPAcquireContext", &api_.AcquireContext);
  Resolve(module_, "Vel_CPReleaseContext", &api_.ReleaseContext);
  Resolve(module_, "Vel_CPGetProvParam", &api_.GetProvParam);
  Resolve(module_, "Vel_CPSetProvParam", &api_.SetProvParam);
  Resolve(module_, "Vel_CPCreateHash", &api_.CreateHash);
  Resolve(module_, "Vel_CPHashData", &api_.HashData);
  Resolve(module_, "Vel_CPDestroyHash", &api_.DestroyHash);
  Resolve(module_, "Vel_CPSignHash", &api_.SignHash);
  Resolve(module_, "Vel_CPGetUserKey", &api_.GetUserKey);
  Resolve(module_, "Vel_CPDestroyKey", &api_.DestroyKey);
  Resolve(module_, "Vel_CPEncrypt", &api_.Encrypt);
  Resolve(module_, "Vel_CPDecrypt", &api_.Decrypt);
  const void* entries[] = {
      reinterpret_cast<void*>(api_.OpenDev),         reinterpret_cast<void*>(api_.CloseDev),
      reinterpret_cast<void*>(api_.CreateCon),       reinterpret_cast<void*>(api_.FindCon),
      reinterpret_cast<void*>(api_.ListContainer),   reinterpret_cast<void*>(api_.GetCert),
      reinterpret_cast<void*>(api_.GetCertSize),     reinterpret_cast<void*>(api_.WrtCert),
      reinterpret_cast<void*>(api_.ImportRsaKeyObj), reinterpret_cast<void*>(api_.GenKeyPair),
      reinterpret_cast<void*>(api_.RsaPrivate),      reinterpret_cast<void*>(api_.DeleteCon),
      reinterpret_cast<void*>(api_.VerifyUser),      reinterpret_cast<void*>(api_.ClearPin),
      reinterpret_cast<void*>(api_.Lock),            reinterpret_cast<void*>(api_.Unlock),
      reinterpret_cast<void*>(api_.AcquireContext),  reinterpret_cast<void*>(api_.ReleaseContext),
      reinterpret_cast<void*>(api_.GetProvParam),    reinterpret_cast<void*>(api_.CreateHash),
      reinterpret_cast<void*>(api_.HashData),        reinterpret_cast<void*>(api_.DestroyHash),
      reinterpret_cast<void*>(api_.SignHash),        reinterpret_cast<void*>(api_.GetUserKey),
      reinterpret_cast<void*>(api_.DestroyKey),      reinterpret_cast<void*>(api_.Encrypt),
      reinterpret_cast<void*>(api_.Decrypt),         reinterpret_cast<void*>(api_.SetProvParam)};
  // Rows call through api_ without checking for null, so a newly resolved export belongs in this
  // list as well.
  for (const void* entry : entries) {
    if (entry == nullptr) {
      *why = "an export is missing";
      return false;
    }
  }
  SetStage("opening the token");
  if (!OpenToken()) {
    *why = "the token did not open";
    return false;
  }
  SetStage("setting up the row");
  return true;
}

// Does nothing when no module is loaded, so it can be called twice. The api_ pointers keep their
// old values and must not be used until LoadModule has resolved them again.
void FaultRig::UnloadModule() {
  if (module_ == nullptr) return;
  FreeLibrary(module_);
  module_ = nullptr;
  token_ = 0;
}

// The handle is cleared first and then decides the result, so a failed open can't pass off the
// previous token as open.
bool FaultRig::OpenToken() {
  token_ = 0;
  api_.OpenDev(kTokenName, static_cast<int>(std::strlen(kTokenName)), &token_);
  return token_ != 0;
}

// A lost answer becomes a text that differs from "ok", so callers comparing with "ok" treat it as
// a failure.
std::string FaultRig::Control(const std::string& command) {
  return service_.Control(command).value_or("error: no answer");
}

// Returns the module's own result code. A successful check leaves the PIN cached in the module.
int FaultRig::CachePin() {
  return api_.VerifyUser(token_, kUserPin, static_cast<int>(std::strlen(kUserPin)));
}

// A silent context can't ask for the PIN, so it is handed over right away; otherwise the PIN is
// left to the dialog. Returns 0 on failure, and the caller releases a context it gets.
ProvHandle FaultRig::AcquireAnchor(bool silent) {
  ProvHandle context = 0;
  if (!api_.AcquireContext(&context, kAnchor, silent ? kCryptSilent : 0, nullptr)) return 0;
  if (silent && !api_.SetProvParam(context, kPpKeyExchangePin,
                                   reinterpret_cast<const std::uint8_t*>(kUserPin), 0)) {
    const DWORD error = GetLastError();  // the caller judges the failure by it
    api_.ReleaseContext(context, 0);
    SetLastError(error);
    return 0;
  }
  return context;
}

// Asks for the container name only to make the module use the context; both the name and the
// result are dropped.
void FaultRig::TouchContext(ProvHandle context) {
  char name[128] = {};
  DWORD length = sizeof name;
  api_.GetProvParam(context, kPpContainer, reinterpret_cast<BYTE*>(name), &length, 0);
}

// If the insert is refused, token_ is left as it was. Otherwise the old handle is closed, whatever
// that call returns, and replaced.
bool FaultRig::Reinsert() {
  if (Control("insert 0") != "ok") return false;
  api_.CloseDev(token_);
  return OpenToken();
}

// Call it before the step to be measured, so that ApdusTraced counts only what follows.
void FaultRig::ClearTrace() { Control("trace-clear"); }

// Counts the trace lines holding " > ": three lines of which two hold it give 2. A service that
// doesn't answer also gives 0, as the error text holds no such mark.
int FaultRig::ApdusTraced() {
  std::istringstream trace(Control("trace"));
  int commands = 0;
  for (std::string line; std::getline(trace, line);) {
    if (line.find(" > ") != std::string::npos) ++commands;
  }
  return commands;
}

// The extra zeroed byte keeps a name of full length terminated.
std::vector<std::string> FaultRig::Containers() {
  std::vector<std::string> names;
  char name[kContainerNameSize + 1] = {};
  // The argument 1 begins the listing and 0 continues it. The slot limit ends the loop even if the
  // module never reports an end.
  for (int result = api_.ListContainer(token_, 1, name, nullptr);
       result == kTokenOk && names.size() < kContainerSlots;
       result = api_.ListContainer(token_, 0, name, nullptr)) {
    names.push_back(name);
  }
  return names;
}

// The record starts zeroed and the result of the search is ignored, so a container that isn't
// found leaves zeros unless the call wrote something.
ContainerRecord FaultRig::Record(const char* container) {
  ContainerRecord record{};
  api_.FindCon(token_, container, &record);
  return record;
}

// count is both the buffer's size and the length asked for, so it must not be negative.
std::optional<std::vector<std::uint8_t>> FaultRig::ReadFile(const ContainerPath& path,
                                                            int count) {
  std::vector<std::uint8_t> bytes(count);
  if (api_.GetCert(token_, path.Path, path.Length, bytes.data(), count) != 0) return std::nullopt;
  return bytes;
}

// Runs op on a thread of its own and returns its result, or ends the process when it hangs.
int RunBounded(FaultRig& rig, const std::function<int()>& op, unsigned limitMs,
               const std::function<void()>& meanwhile) {
  // The promise is shared because the waiting side can wake and return while set_value is still
  // finishing in the detached thread.
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  if (!devsvc::StartDetachedThread([op, done] { done->set_value(op()); }))
    throw std::runtime_error("no thread for the operation");
  // Runs on the caller's thread while op is under way. The limit starts only when it returns, so
  // its own time isn't counted against op.
  if (meanwhile) meanwhile();
  if (result.wait_for(std::chrono::milliseconds(limitMs)) == std::future_status::ready)
    return result.get();
  // Nothing is returned after this, because EndHungRow ends in ExitProcess.
  EndHungRow(rig, "the operation");
}

// Reached from the watchdog or from RunBounded. The trace is fetched first, while the service can
// still answer; the service is stopped by hand because ExitProcess doesn't run the rig's
// destructor.
void EndHungRow(FaultRig& rig, const char* what) {
  const std::string trace = rig.Control("trace");
  // Prints the end of the trace: with 1000 characters it starts at offset 400, with 250 at 0.
  std::fprintf(stderr, "%s hung while %s; the token's last APDUs:\n%s\n", what, rig.Stage(),
               trace.substr(trace.size() > kTraceTail ? trace.size() - kTraceTail : 0).c_str());
  std::fflush(stderr);
  rig.Service().Stop();
  ExitProcess(3);
}
}  // namespace vel::e2e
