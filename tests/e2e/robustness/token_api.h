// The token-management and device exports of velcsp.dll loaded from beside
// the running program, for the robustness programs of the e2e tier.
#pragma once
#include <windows.h>

#include <string>

#include "device/device.h"
#include "support/lock.h"
#include "token/certwrite.h"
#include "token/containers.h"
#include "token/pin.h"

namespace vel::e2e {
struct TokenApi {
  decltype(&::VelCSP_OpenDev) OpenDev;
  decltype(&::VelCSP_CloseDev) CloseDev;
  decltype(&::Vel_APDUDev) ApduDev;
  decltype(&::LockUKey) Lock;
  decltype(&::UnlockUKey) Unlock;
  decltype(&::Vel_TokenCreateCon) CreateCon;
  decltype(&::Vel_TokenFindCon) FindCon;
  decltype(&::Vel_TokenListContainer) ListContainer;
  decltype(&::TokenDeleteCon) DeleteCon;
  decltype(&::Vel_ToKenVerifyUser) VerifyUser;
};

// Loads the module (waiting up to 20 s for the device service) and looks the
// exports up; false, with the module freed, when anything is missing.
bool LoadTokenApi(HMODULE* module, TokenApi* api);

// "w<index>-": the start of every container name of contention worker index.
inline std::string WorkerPrefix(int index) {
  std::string prefix(1, 'w');
  prefix += std::to_string(index);
  prefix += '-';
  return prefix;
}
}  // namespace vel::e2e
