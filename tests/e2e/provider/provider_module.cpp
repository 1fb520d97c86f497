/*
 * Brings up the device service, loads velcsp.dll from the test program's directory and fills a
 * table of entry points for the tests to call through. Start has to succeed before that table is
 * used, since its pointers are null until then. The destructor unloads the module first; the
 * service member is destroyed after it.
 */
#include "tests/e2e/provider/provider_module.h"

namespace vel::e2e {
namespace {
// A missing export leaves a null pointer here, which Start turns into a failure.
template <typename Function>
void Resolve(HMODULE module, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

DevsvcOptions WithTokens(int tokens) {
  DevsvcOptions options;
  options.tokens = tokens;
  return options;
}
}  // namespace

ProviderModule::ProviderModule(int tokens) : service_(WithTokens(tokens)) {}

ProviderModule::~ProviderModule() {
  if (module_ != nullptr) FreeLibrary(module_);
}

bool ProviderModule::Start(std::string* why) {
  if (!service_.Start()) {
    *why = "devsvc.exe did not start";
    return false;
  }
  // Set before the load, so that it is in the environment when the module starts.
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
  module_ = LoadLibraryW((ProgramDirectory() + L"velcsp.dll").c_str());
  if (module_ == nullptr) {
    *why = "velcsp.dll did not load: " + std::to_string(GetLastError());
    return false;
  }
  Resolve(module_, "Vel_CPAcquireContext", &api_.AcquireContext);
  Resolve(module_, "Vel_CPReleaseContext", &api_.ReleaseContext);
  Resolve(module_, "Vel_CPGetProvParam", &api_.GetProvParam);
  Resolve(module_, "Vel_CPSetProvParam", &api_.SetProvParam);
  if (api_.AcquireContext == nullptr || api_.ReleaseContext == nullptr ||
      api_.GetProvParam == nullptr || api_.SetProvParam == nullptr) {
    *why = "an entry point is missing";
    return false;
  }
  return true;
}
}  // namespace vel::e2e
