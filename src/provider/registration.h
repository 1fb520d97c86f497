// Registration as a CryptoAPI provider: the key under which CryptAcquireContext
// finds a provider by name, written and removed by the module's
// DllRegisterServer / DllUnregisterServer and by the token tool.
#pragma once

namespace vel {
// The provider name: the PP_NAME text, and the name programs acquire the module by.
inline constexpr char kProviderName[] = "Quen Cryptographic Service Provider v2.0.0";

// The registry view a module's registration belongs in, by the module's
// bits: the 32-bit view (WOW6432Node on 64-bit Windows) for a 32-bit module,
// the 64-bit view for a 64-bit one, where programs of its kind look.
enum class ModuleBits { k32, k64 };
inline constexpr ModuleBits kThisBuild = sizeof(void*) == 8 ? ModuleBits::k64 : ModuleBits::k32;

// Writes HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<name> in the
// view of the module's bits with "Image Path" (the module's full path),
// "Type" = 1 (PROV_RSA_FULL) and "SigInFile" = 0. ERROR_SUCCESS or the
// registry's error.
long RegisterProvider(const wchar_t* imagePath, ModuleBits bits);
// Removes that key and its values from the view of those bits; ERROR_SUCCESS
// also when it was not there (*wasRegistered tells which, when given).
long UnregisterProvider(ModuleBits bits, bool* wasRegistered);
}  // namespace vel
