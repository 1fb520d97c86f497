// Loading of velcsp.dll next to the tool and lookup of its exports by name.
#include "tools/tokentool/module_api.h"

#include <cstdio>
#include <string>

#include "tools/tokentool/outcome.h"

namespace tokentool {
namespace {
// Loads velcsp.dll and fills a ModuleApi with function pointers found by export name. A name the
// DLL lacks leaves a null pointer, and LoadModule fails only for the six exports it checks at the
// end. Code that calls one of the others has to test it with HasExport first, as SignOnToken does.
// LoadModule does not free the module, so the pointers stay usable after it returns.
template <typename Function>
void Lookup(HMODULE module, const char* name, Function* slot) {
  *slot = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The DLL is taken from the tool's folder only, never from the search path.
std::wstring ModulePath() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return L"velcsp.dll";
  std::wstring path(self, length);
  const std::size_t slash = path.find_last_of(L"\\/");
  path.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return path + L"velcsp.dll";
}

int ReportLoadFailure(DWORD error) {
  if (error == ERROR_MOD_NOT_FOUND)
    return Fail(kExitFailure, "velcsp.dll was not found next to tokentool.exe");
  // Windows gives this error when the DLL was found but its entry point reported failure. It has
  // its own exit status, so scripts can tell it from a missing file.
  if (error == ERROR_DLL_INIT_FAILED)
    return Fail(kExitNoService,
                "velcsp.dll did not start: the device service is not running or did not connect");
  return Fail(kExitFailure, "velcsp.dll could not be loaded (error %lu)",
              static_cast<unsigned long>(error));
}
}  // namespace

// One name serves as both the export string and the ModuleApi field, so the two must be spelled
// alike, capitals included. TOOL_LOOKUP(LockUKey) looks up "LockUKey" and stores it in
// api->LockUKey.
#define TOOL_LOOKUP(name) Lookup(module, #name, &api->name)

int LoadModule(ModuleApi* api) {
  HMODULE module = LoadLibraryW(ModulePath().c_str());
  // The error is read at once, because later Windows calls may overwrite it.
  if (module == nullptr) return ReportLoadFailure(GetLastError());
  TOOL_LOOKUP(LockUKey);
  TOOL_LOOKUP(UnlockUKey);
  TOOL_LOOKUP(VelCSP_ListAllDev);
  TOOL_LOOKUP(VelCSP_OpenDev);
  TOOL_LOOKUP(VelCSP_CloseDev);
  TOOL_LOOKUP(Vel_APDUDev);
  TOOL_LOOKUP(VelXe_GetSn);
  TOOL_LOOKUP(Vel_IsDefaultPin);
  TOOL_LOOKUP(Vel_GetPinMaxTryTimes);
  TOOL_LOOKUP(Vel_IsOpenPage);
  TOOL_LOOKUP(Vel_TokenCreateCon);
  TOOL_LOOKUP(Vel_TokenFindCon);
  TOOL_LOOKUP(Vel_TokenListContainer);
  TOOL_LOOKUP(Vel_TokenGetCert);
  TOOL_LOOKUP(Vel_TokenGetCertSize);
  TOOL_LOOKUP(ClearPinFromMem);
  TOOL_LOOKUP(Vel_ToKenVerifyUser);
  TOOL_LOOKUP(Vel_ToKenVerifySo);
  TOOL_LOOKUP(Vel_ToKenChangeUser);
  TOOL_LOOKUP(Vel_ToKenChangeSo);
  TOOL_LOOKUP(Velxe_GetPinTime);
  TOOL_LOOKUP(Vel_TokenWrtCert);
  TOOL_LOOKUP(TokenDeleteCon);
  TOOL_LOOKUP(TokenGenKeyPair);
  TOOL_LOOKUP(TokenRsaPrivate);
  TOOL_LOOKUP(Vel_CPAcquireContext);
  TOOL_LOOKUP(Vel_CPReleaseContext);
  TOOL_LOOKUP(Vel_CPSetProvParam);
  TOOL_LOOKUP(Vel_CPGetUserKey);
  TOOL_LOOKUP(Vel_CPExportKey);
  TOOL_LOOKUP(Vel_CPDestroyKey);
  TOOL_LOOKUP(Vel_CPCreateHash);
  TOOL_LOOKUP(Vel_CPHashData);
  TOOL_LOOKUP(Vel_CPDestroyHash);
  TOOL_LOOKUP(Vel_CPSignHash);
  // Only these are required of every module; the remaining pointers may be null without failing
  // the load. The && chain stops at the first one missing.
  const bool complete = HasExport(api->LockUKey, "LockUKey") && HasExport(api->UnlockUKey, "UnlockUKey") &&
         HasExport(api->VelCSP_ListAllDev, "VelCSP_ListAllDev") &&
         HasExport(api->VelCSP_OpenDev, "VelCSP_OpenDev") &&
         HasExport(api->VelCSP_CloseDev, "VelCSP_CloseDev") &&
         HasExport(api->VelXe_GetSn, "VelXe_GetSn");
  return complete ? kExitOk : kExitFailure;
}

#undef TOOL_LOOKUP

void ReportMissingExport(const char* name) {
  std::fprintf(stderr, "tokentool: velcsp.dll has no export %s\n", name);
}
}  // namespace tokentool
