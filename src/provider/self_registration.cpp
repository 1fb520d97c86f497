// DllRegisterServer and DllUnregisterServer: the module registers itself under
// its own full path, in the registry view of its own bits.
#include <windows.h>

#include "platform/win32/module_instance.h"
#include "provider/registration.h"

extern "C" HRESULT WINAPI DllRegisterServer() {
  try {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(vel::ModuleInstance(), path, MAX_PATH);
    if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
    if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    return HRESULT_FROM_WIN32(vel::RegisterProvider(path, vel::kThisBuild));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
  try {
    return HRESULT_FROM_WIN32(vel::UnregisterProvider(vel::kThisBuild, nullptr));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
