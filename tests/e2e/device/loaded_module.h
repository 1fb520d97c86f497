// velcsp.dll loaded from beside the test program, with its device exports.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vel::e2e {
using DeviceHandle = std::uint32_t;

struct DeviceExports {
  int(WINAPI* Initialize)();
  int(WINAPI* Finalize)();
  int(WINAPI* ListAllDev)(char*, int*, int*);
  int(WINAPI* OpenDev)(const char*, int, DeviceHandle*);
  int(WINAPI* APDUDev)(DeviceHandle, const std::uint8_t*, int, std::uint8_t*, int*);
  int(WINAPI* CloseDev)(DeviceHandle);
  int(WINAPI* ResetDev)(DeviceHandle, std::uint8_t*, int*);
  int(WINAPI* GetDevInfo)(DeviceHandle, void*);
  int(WINAPI* CspListAllDev)(char*, int*, int*);
  int(WINAPI* CspOpenDev)(const char*, int, DeviceHandle*);
  int(WINAPI* CspCloseDev)(DeviceHandle);
};

// Loads the module at construction (module start runs then) and frees it at
// destruction. The bounded wait for the device service is set first.
class LoadedModule {
 public:
  explicit LoadedModule(unsigned deviceWaitMs = 10000);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool Loaded() const { return module_ != nullptr; }
  HMODULE Module() const { return module_; }
  // The exports; only valid while loaded.
  const DeviceExports& Device() const { return exports_; }

 private:
  HMODULE module_ = nullptr;
  DeviceExports exports_{};
};

// The major version as Wine reports it to this program, and the 9x flag.
int MajorVersion();
bool NineXFamily();
}  // namespace vel::e2e
