#include "provider/registration.h"

#include <cwchar>
#include <string>

namespace vel {
const wchar_t kProviderName[] = L"Quen Cryptographic Service Provider v2.0.0";

namespace {
constexpr wchar_t kProvidersKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
constexpr DWORD kSignatureNotInFile = 0;

std::wstring ProviderKey() { return std::wstring(kProvidersKey) + L"\\" + kProviderName; }

LONG SetDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}
}  // namespace

LONG RegisterProvider(const wchar_t* imagePath) {
  HKEY key = nullptr;
  LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ProviderKey().c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) return result;
  const DWORD pathBytes = static_cast<DWORD>((std::wcslen(imagePath) + 1) * sizeof(wchar_t));
  result = RegSetValueExW(key, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(imagePath),
                          pathBytes);
  if (result == ERROR_SUCCESS) result = SetDword(key, L"Type", kProviderTypeRsaFull);
  if (result == ERROR_SUCCESS) result = SetDword(key, L"SigInFile", kSignatureNotInFile);
  RegCloseKey(key);
  // A half-written key would name a provider that cannot be loaded.
  if (result != ERROR_SUCCESS) UnregisterProvider(nullptr);
  return result;
}

LONG UnregisterProvider(bool* wasRegistered) {
  const LONG result = RegDeleteKeyW(HKEY_LOCAL_MACHINE, ProviderKey().c_str());
  if (wasRegistered != nullptr) *wasRegistered = result == ERROR_SUCCESS;
  return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}
}  // namespace vel
