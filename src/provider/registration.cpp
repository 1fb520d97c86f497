/*
 * Writes and deletes the registry key that makes the module known to CryptoAPI under its provider
 * name. Both operations build the same path from kProviderName, and a registration that fails
 * midway calls the removal to undo itself.
 */
#include "provider/registration.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace vel {
namespace {
constexpr char kProvidersKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
constexpr DWORD kProviderTypeRsaFull = 1;
constexpr DWORD kSignatureNotInFile = 0;

std::string ProviderKey() { return std::string(kProvidersKey) + "\\" + kProviderName; }

LONG SetDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}
}  // namespace

long RegisterProvider(const wchar_t* imagePath) {
  HKEY key = nullptr;
  LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, ProviderKey().c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) return result;
  // The size is in bytes and includes the terminator: a path of 10 characters gives 22.
  const DWORD pathBytes = static_cast<DWORD>((std::wcslen(imagePath) + 1) * sizeof(wchar_t));
  result = RegSetValueExW(key, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(imagePath),
                          pathBytes);
  // Each value is written only if the one before succeeded, so result keeps the first error, and
  // the rollback does not overwrite it.
  if (result == ERROR_SUCCESS) result = SetDword(key, L"Type", kProviderTypeRsaFull);
  if (result == ERROR_SUCCESS) result = SetDword(key, L"SigInFile", kSignatureNotInFile);
  RegCloseKey(key);
  // A half-written key would name a provider that cannot be loaded.
  if (result != ERROR_SUCCESS) UnregisterProvider(nullptr);
  return result;
}

long UnregisterProvider(bool* wasRegistered) {
  const LONG result = RegDeleteKeyA(HKEY_LOCAL_MACHINE, ProviderKey().c_str());
  if (wasRegistered != nullptr) *wasRegistered = result == ERROR_SUCCESS;
  // An absent key counts as success, which makes removal repeatable.
  return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}
}  // namespace vel
