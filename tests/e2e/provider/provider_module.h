// velcsp.dll loaded from beside the test program as a CryptoSPI caller loads
// it, with its Vel_CP* entry points, over a devsvc.exe of its own.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "tests/e2e/common/devsvc_process.h"

namespace vel::e2e {
using ProvHandle = std::uintptr_t;

struct ProviderExports {
  BOOL(WINAPI* AcquireContext)(ProvHandle*, const char*, DWORD, void*);
  BOOL(WINAPI* ReleaseContext)(ProvHandle, DWORD);
  BOOL(WINAPI* GetProvParam)(ProvHandle, DWORD, BYTE*, DWORD*, DWORD);
  BOOL(WINAPI* SetProvParam)(ProvHandle, DWORD, const BYTE*, DWORD);
  // ---- keys, hashes, signatures, encryption and random
};

// Starts the service with the given number of tokens, then loads the module
// (module start connects to the service) and resolves the entry points.
class ProviderModule {
 public:
  explicit ProviderModule(int tokens = 1);
  ~ProviderModule();
  ProviderModule(const ProviderModule&) = delete;
  ProviderModule& operator=(const ProviderModule&) = delete;

  // False (with a message in why) when the service or the module did not start.
  bool Start(std::string* why);
  const ProviderExports& Api() const { return api_; }
  DevsvcProcess& Service() { return service_; }
  HMODULE Module() const { return module_; }

 private:
  DevsvcProcess service_;
  HMODULE module_ = nullptr;
  ProviderExports api_{};
};
}  // namespace vel::e2e
