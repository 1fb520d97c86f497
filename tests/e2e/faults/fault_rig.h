// One devsvc.exe with a traced token and the real module loaded over it, for
// interrupting token operations: the exports the table drives, the APDU count
// of the trace, bounded runs, re-insertion and a provider context on the token.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/common/devsvc_process.h"
#include "device/device.h"
#include "provider/entry_points.h"
#include "token/certs.h"
#include "token/certwrite.h"
#include "token/containers.h"
#include "token/keyops.h"

namespace vel::e2e {
using ProvHandle = std::uintptr_t;

struct TokenApi {
  decltype(&::VelCSP_OpenDev) OpenDev;
  decltype(&::VelCSP_CloseDev) CloseDev;
  decltype(&::Vel_TokenCreateCon) CreateCon;
  decltype(&::Vel_TokenFindCon) FindCon;
  decltype(&::Vel_TokenListContainer) ListContainer;
  decltype(&::Vel_TokenGetCert) GetCert;
  decltype(&::Vel_TokenGetCertSize) GetCertSize;
  decltype(&::Vel_TokenWrtCert) WrtCert;
  decltype(&::Vel_TokenImportRsaKeyObj) ImportRsaKeyObj;
  decltype(&::TokenGenKeyPair) GenKeyPair;
  decltype(&::TokenRsaPrivate) RsaPrivate;
  decltype(&::TokenDeleteCon) DeleteCon;
  int(WINAPI* VerifyUser)(DeviceHandle, const char*, int);
  int(WINAPI* ClearPin)(const char*);
  int(WINAPI* Lock)();
  int(WINAPI* Unlock)();
  BOOL(WINAPI* AcquireContext)(ProvHandle*, const char*, DWORD, void*);
  BOOL(WINAPI* ReleaseContext)(ProvHandle, DWORD);
  BOOL(WINAPI* GetProvParam)(ProvHandle, DWORD, BYTE*, DWORD*, DWORD);
  decltype(&::Vel_CPSetProvParam) SetProvParam;
  decltype(&::Vel_CPCreateHash) CreateHash;
  decltype(&::Vel_CPHashData) HashData;
  decltype(&::Vel_CPDestroyHash) DestroyHash;
  decltype(&::Vel_CPSignHash) SignHash;
  decltype(&::Vel_CPGetUserKey) GetUserKey;
  decltype(&::Vel_CPDestroyKey) DestroyKey;
  decltype(&::Vel_CPEncrypt) Encrypt;
  decltype(&::Vel_CPDecrypt) Decrypt;
};

constexpr char kTokenName[] = "VEL USB Token 0";
constexpr char kTokenSerial[] = "1234ABCDEF";
constexpr char kUserPin[] = "123456";
// The container every row's context is bound to: whatever name a caller
// passes, the provider uses this one.
constexpr char kAnchor[] = "Orlo_Online_Bank_Cert";

class FaultRig {
 public:
  FaultRig();
  ~FaultRig();
  FaultRig(const FaultRig&) = delete;
  FaultRig& operator=(const FaultRig&) = delete;

  // Starts the service with its trace on, loads the module and opens the token.
  bool Start(std::string* why);
  // After the service was stopped: starts it again on the same token images
  // and loads the module afresh (a module never finds a service again).
  bool RestartServiceAndModule(std::string* why);

  const TokenApi& Api() const { return api_; }
  // What the row is doing, for the report of a hang.
  void SetStage(const char* stage) { stage_ = stage; }
  const char* Stage() const { return stage_; }
  DevsvcProcess& Service() { return service_; }
  DeviceHandle Token() const { return token_; }
  // "ok" or the service's error for one control command.
  std::string Control(const std::string& command);

  // The module's cache holds the user PIN for the token: 0, or -1.
  int CachePin();
  // A provider context bound to the anchor container, or 0 with the failed
  // step's last error; a silent one, given the PIN through its parameter,
  // fails where it would need the user.
  ProvHandle AcquireAnchor(bool silent = false);
  // Runs the context check of an entry point on the context (re-opening a
  // re-inserted token), through a provider parameter.
  void TouchContext(ProvHandle context);
  // Puts the pulled token back and opens it again.
  bool Reinsert();

  void ClearTrace();
  // APDUs the token answered since the trace was cleared.
  int ApdusTraced();

  // The container names in list order, at most 8.
  std::vector<std::string> Containers();
  ContainerRecord Record(const char* container);
  // The first count bytes of a file of directory 1501, or nothing when it cannot be read.
  std::optional<std::vector<std::uint8_t>> ReadFile(const ContainerPath& path, int count);

 private:
  bool LoadModule(std::string* why);
  void UnloadModule();
  bool OpenToken();
  void Watch();

  DevsvcProcess service_;
  std::atomic<const char*> stage_{"starting"};
  HANDLE rowDone_ = nullptr;  // set when the row ends; the watchdog waits for it
  std::thread watchdog_;
  HMODULE module_ = nullptr;
  TokenApi api_{};
  DeviceHandle token_ = 0;
};

// A hang ends the test program with a failure once the service is stopped
// (nothing of the module can be trusted or unloaded any more): a row that
// does not end within two minutes, and a run of RunBounded beyond its limit.
[[noreturn]] void EndHungRow(FaultRig& rig, const char* what);

// Runs op on a thread of its own while meanwhile runs on this one.
int RunBounded(FaultRig& rig, const std::function<int()>& op, unsigned limitMs = 60000,
               const std::function<void()>& meanwhile = {});
}  // namespace vel::e2e
