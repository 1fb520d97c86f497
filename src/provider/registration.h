// Registration as a CryptoAPI provider: the key under which CryptAcquireContext
// finds a provider by name, written and removed by the module's
// DllRegisterServer / DllUnregisterServer and by the token tool.
#pragma once

namespace vel {
// The provider name: the PP_NAME text, and the name programs acquire the module by.
inline constexpr char kProviderName[] = "Quen Cryptographic Service Provider v2.0.0";

// Writes HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<name> with
// "Image Path" (the module's full path), "Type" = 1 (PROV_RSA_FULL) and
// "SigInFile" = 0. ERROR_SUCCESS or the registry's error.
long RegisterProvider(const wchar_t* imagePath);
// Removes that key and its values; ERROR_SUCCESS also when it was not there
// (*wasRegistered tells which, when given).
long UnregisterProvider(bool* wasRegistered);
}  // namespace vel
