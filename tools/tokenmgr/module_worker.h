// The thread that owns the module: it loads velcsp.dll (which waits for the
// device service), follows the device list once a second (a cheap request to
// the service; token commands are sent only for a token that appears, for
// the one shown, and for what the customer asks), and runs the window's
// requests one after another. Results reach the window as posted messages.
#pragma once
#include <windows.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/cert_store.h"
#include "tools/tokenmgr/pin_policy.h"
#include "tools/tokenmgr/token_reader.h"
#include "ui/pin_rules.h"

namespace tokenmgr {
// Posted to the window given to the worker; lParam, where it carries an
// object, is a pointer the receiver takes over (TakeReply).
constexpr UINT kWorkerService = WM_APP + 1;   // wParam: ServiceState
constexpr UINT kWorkerTokens = WM_APP + 2;    // lParam: std::vector<TokenEntry>
constexpr UINT kWorkerDetails = WM_APP + 3;   // lParam: DetailsReply
constexpr UINT kWorkerProgress = WM_APP + 4;  // wParam: container, lParam: count
constexpr UINT kWorkerStore = WM_APP + 5;     // lParam: StoreReply
// Posted to the PIN request's own window.
constexpr UINT kWorkerPinChanged = WM_APP + 6;  // lParam: ChangeVerdict

enum class ServiceState { kConnecting, kReady, kNoService, kModuleMissing };

struct TokenEntry {
  std::string name;
  std::string serial;  // empty when it could not be read
  bool operator==(const TokenEntry&) const = default;
};

struct DetailsReply {
  ReadResult result;
  TokenDetails details;  // details.name is always the token asked for
};

struct StoreReply {
  std::string name;
  bool registering;
  ReadResult read;               // of the token's certificates, before the store is touched
  std::size_t certificates = 0;  // how many programs can use
  vel::tools::StoreOutcome outcome;
  TokenDetails details;  // as read for the step
};

enum class PinKind { kUser, kSo };

// The PINs of one change, wiped when the request ends.
struct PinChangeRequest {
  std::string name;
  PinKind kind = PinKind::kUser;
  HWND replyTo = nullptr;
  char current[vel::kPinCaptureSize] = {};
  char fresh[vel::kPinCaptureSize] = {};
  PinChangeRequest() = default;
  PinChangeRequest(const PinChangeRequest&) = delete;
  PinChangeRequest& operator=(const PinChangeRequest&) = delete;
  ~PinChangeRequest();
};

template <typename Reply>
std::unique_ptr<Reply> TakeReply(LPARAM lParam) {
  return std::unique_ptr<Reply>(reinterpret_cast<Reply*>(lParam));
}

class ModuleWorker {
 public:
  explicit ModuleWorker(HWND window);
  // Stops the thread after its current step and waits for it.
  ~ModuleWorker();
  ModuleWorker(const ModuleWorker&) = delete;
  ModuleWorker& operator=(const ModuleWorker&) = delete;

  bool Start();
  void ReadDetails(const std::string& name);
  void ChangePin(std::unique_ptr<PinChangeRequest> request);
  void UpdateStore(const std::string& name, bool registering);

 private:
  struct Job {
    enum class Kind { kDetails, kPin, kStore } kind;
    std::string name;
    bool registering = false;
    std::unique_ptr<PinChangeRequest> pin;
  };

  static DWORD WINAPI ThreadMain(void* self);
  void Run();
  bool LoadModule();
  void Poll();
  void RunJob(Job& job);
  void RunDetails(const std::string& name);
  void RunStore(const std::string& name, bool registering);
  void Queue(Job job);
  bool Stopping();

  HWND window_;
  HANDLE thread_ = nullptr;
  HANDLE wake_ = nullptr;
  CRITICAL_SECTION lock_;
  std::deque<Job> jobs_;  // under lock_
  bool stop_ = false;     // under lock_
  tokentool::ModuleApi api_ = {};
  std::vector<TokenEntry> tokens_;
  bool listed_ = false;  // the window has had a list
  bool serviceLost_ = false;
};
}  // namespace tokenmgr
