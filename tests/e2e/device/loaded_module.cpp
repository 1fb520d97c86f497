// Loading velcsp.dll for a test and looking up its device exports.
#include "tests/e2e/device/loaded_module.h"

#include <string>

#include "tests/e2e/common/devsvc_process.h"

namespace vel::e2e {
namespace {
// Holds velcsp.dll for the lifetime of one object: the constructor loads it from the program's
// directory and fills a table of typed pointers by export name. Two free functions tell the tests
// which Windows family and major version they run as.
template <typename Function>
void Bind(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
}  // namespace

LoadedModule::LoadedModule(unsigned deviceWaitMs) {
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", std::to_wstring(deviceWaitMs).c_str());
  module_ = LoadLibraryW((ProgramDirectory() + L"velcsp.dll").c_str());
  // After a failed load the pointers in exports_ stay null from their initialiser, and the
  // destructor has nothing to free.
  if (module_ == nullptr) return;
  Bind(module_, "Vel_Initialize", exports_.Initialize);
  Bind(module_, "Vel_Finalize", exports_.Finalize);
  Bind(module_, "Vel_ListAllDev", exports_.ListAllDev);
  Bind(module_, "Vel_OpenDev", exports_.OpenDev);
  Bind(module_, "Vel_APDUDev", exports_.APDUDev);
  Bind(module_, "Vel_CloseDev", exports_.CloseDev);
  Bind(module_, "Vel_ResetDev", exports_.ResetDev);
  Bind(module_, "Vel_GetDevInfo", exports_.GetDevInfo);
  Bind(module_, "VelCSP_ListAllDev", exports_.CspListAllDev);
  Bind(module_, "VelCSP_OpenDev", exports_.CspOpenDev);
  Bind(module_, "VelCSP_CloseDev", exports_.CspCloseDev);
}

LoadedModule::~LoadedModule() {
  if (module_ != nullptr) FreeLibrary(module_);
}

// The lowest byte is the major version: a low word of 0x0105 means 5.1 and gives 5.
int MajorVersion() { return LOBYTE(LOWORD(GetVersion())); }
bool NineXFamily() { return (GetVersion() & 0x80000000u) != 0; }
}  // namespace vel::e2e
