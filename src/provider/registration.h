// Registration as a CryptoAPI provider: the key under which CryptAcquireContext
// finds a provider by name, written and removed by the module's
// DllRegisterServer / DllUnregisterServer and by the token tool.
#pragma once
#include <windows.h>

namespace vel {
// The provider name (the PP_NAME text) that programs acquire the module by.
extern const wchar_t kProviderName[];
constexpr DWORD kProviderTypeRsaFull = 1;  // PROV_RSA_FULL

// Writes HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<name> with
// "Image Path" (the module's full path), "Type" = 1 and "SigInFile" = 0.
// ERROR_SUCCESS or the registry's error.
LONG RegisterProvider(const wchar_t* imagePath);
// Removes that key and its values; ERROR_SUCCESS also when it was not there
// (*wasRegistered tells which, when given).
LONG UnregisterProvider(bool* wasRegistered);
}  // namespace vel
