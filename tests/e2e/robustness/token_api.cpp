/*
 * Loads velcsp.dll from the program's directory and fills a table of typed function pointers by
 * export name. The lookups stop at the first missing name, so after a failure the table is partly
 * filled and must not be used. On success the caller owns the module, and the pointers are valid
 * until it calls FreeLibrary.
 */
#include "tests/e2e/robustness/token_api.h"

#include "tests/e2e/common/devsvc_process.h"

namespace vel::e2e {
namespace {
template <typename Function>
bool Find(HMODULE module, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return *function != nullptr;
}
}  // namespace

bool LoadTokenApi(HMODULE* module, TokenApi* api) {
  // Set before the load, because the module waits for the service while loading.
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"20000");
  *module = LoadLibraryW((ProgramDirectory() + L"velcsp.dll").c_str());
  if (*module == nullptr) return false;
  const bool found = Find(*module, "VelCSP_OpenDev", &api->OpenDev) &&
                     Find(*module, "VelCSP_CloseDev", &api->CloseDev) &&
                     Find(*module, "Vel_APDUDev", &api->ApduDev) &&
                     Find(*module, "LockUKey", &api->Lock) &&
                     Find(*module, "UnlockUKey", &api->Unlock) &&
                     Find(*module, "Vel_TokenCreateCon", &api->CreateCon) &&
                     Find(*module, "Vel_TokenFindCon", &api->FindCon) &&
                     Find(*module, "Vel_TokenListContainer", &api->ListContainer) &&
                     Find(*module, "TokenDeleteCon", &api->DeleteCon) &&
                     Find(*module, "Vel_ToKenVerifyUser", &api->VerifyUser);
  if (!found) {
    FreeLibrary(*module);
    *module = nullptr;
  }
  return found;
}
}  // namespace vel::e2e
