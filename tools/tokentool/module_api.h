// The module's exports as the tool uses them, looked up by name at run time so
// that the tool starts (and prints its help) without a device service.
#pragma once
#include <windows.h>

#include "device/device.h"
#include "provider/entry_points.h"
#include "support/lock.h"
#include "token/certs.h"
#include "token/certwrite.h"
#include "token/containers.h"
#include "token/identity.h"
#include "token/keyops.h"
#include "token/pin.h"

namespace tokentool {
struct ModuleApi {
  decltype(&::LockUKey) LockUKey;
  decltype(&::UnlockUKey) UnlockUKey;
  decltype(&::VelCSP_ListAllDev) VelCSP_ListAllDev;
  decltype(&::VelCSP_OpenDev) VelCSP_OpenDev;
  decltype(&::VelCSP_CloseDev) VelCSP_CloseDev;
  decltype(&::Vel_APDUDev) Vel_APDUDev;
  decltype(&::VelXe_GetSn) VelXe_GetSn;
  decltype(&::Vel_IsDefaultPin) Vel_IsDefaultPin;
  decltype(&::Vel_GetPinMaxTryTimes) Vel_GetPinMaxTryTimes;
  decltype(&::Vel_IsOpenPage) Vel_IsOpenPage;
  decltype(&::Vel_TokenCreateCon) Vel_TokenCreateCon;
  decltype(&::Vel_TokenFindCon) Vel_TokenFindCon;
  decltype(&::Vel_TokenListContainer) Vel_TokenListContainer;
  decltype(&::Vel_TokenGetCert) Vel_TokenGetCert;
  decltype(&::Vel_TokenGetCertSize) Vel_TokenGetCertSize;
  // Exports of the PIN and key layer; a command that needs a missing one says so.
  decltype(&::ClearPinFromMem) ClearPinFromMem;
  decltype(&::Vel_ToKenVerifyUser) Vel_ToKenVerifyUser;
  decltype(&::Vel_ToKenVerifySo) Vel_ToKenVerifySo;
  decltype(&::Vel_ToKenChangeUser) Vel_ToKenChangeUser;
  decltype(&::Vel_ToKenChangeSo) Vel_ToKenChangeSo;
  decltype(&::Velxe_GetPinTime) Velxe_GetPinTime;
  decltype(&::Vel_TokenWrtCert) Vel_TokenWrtCert;
  decltype(&::TokenDeleteCon) TokenDeleteCon;
  decltype(&::TokenGenKeyPair) TokenGenKeyPair;
  decltype(&::TokenRsaPrivate) TokenRsaPrivate;
  // The provider's entry points, for transaction text (signed with its lines).
  decltype(&::Vel_CPAcquireContext) Vel_CPAcquireContext;
  decltype(&::Vel_CPReleaseContext) Vel_CPReleaseContext;
  decltype(&::Vel_CPSetProvParam) Vel_CPSetProvParam;
  decltype(&::Vel_CPGetUserKey) Vel_CPGetUserKey;
  decltype(&::Vel_CPExportKey) Vel_CPExportKey;
  decltype(&::Vel_CPDestroyKey) Vel_CPDestroyKey;
  decltype(&::Vel_CPCreateHash) Vel_CPCreateHash;
  decltype(&::Vel_CPHashData) Vel_CPHashData;
  decltype(&::Vel_CPDestroyHash) Vel_CPDestroyHash;
  decltype(&::Vel_CPSignHash) Vel_CPSignHash;
};

// Loads velcsp.dll from the tool's own folder and looks the exports up.
// kExitOk, or the exit code with the reason on stderr when the module cannot
// be loaded (kExitNoService when it found no device service) or lacks one of
// the exports every command needs.
int LoadModule(ModuleApi* api);

void ReportMissingExport(const char* name);

// True when the export is there; otherwise says which one is missing.
template <typename Function>
bool HasExport(Function function, const char* name) {
  if (function != nullptr) return true;
  ReportMissingExport(name);
  return false;
}
}  // namespace tokentool
