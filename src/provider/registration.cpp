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

REGSAM ViewOf(ModuleBits bits) { return bits == ModuleBits::k64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }

// RegDeleteKeyExA exists from XP x64 and Vista on; 32-bit XP, which has one
// view only, deletes with RegDeleteKeyA.
LONG DeleteKey(const char* name, REGSAM view) {
  using DeleteKeyExFunction = LONG(WINAPI*)(HKEY, LPCSTR, REGSAM, DWORD);
  const auto deleteKeyEx = reinterpret_cast<DeleteKeyExFunction>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "RegDeleteKeyExA")));
  if (deleteKeyEx == nullptr) return RegDeleteKeyA(HKEY_LOCAL_MACHINE, name);
  return deleteKeyEx(HKEY_LOCAL_MACHINE, name, view, 0);
}

LONG SetDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}
}  // namespace

long RegisterProvider(const wchar_t* imagePath, ModuleBits bits) {
  HKEY key = nullptr;
  LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, ProviderKey().c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | ViewOf(bits), nullptr,
                                &key, nullptr);
  if (result != ERROR_SUCCESS) return result;
  const DWORD pathBytes = static_cast<DWORD>((std::wcslen(imagePath) + 1) * sizeof(wchar_t));
  result = RegSetValueExW(key, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(imagePath),
                          pathBytes);
  if (result == ERROR_SUCCESS) result = SetDword(key, L"Type", kProviderTypeRsaFull);
  if (result == ERROR_SUCCESS) result = SetDword(key, L"SigInFile", kSignatureNotInFile);
  RegCloseKey(key);
  // A half-written key would name a provider that cannot be loaded.
  if (result != ERROR_SUCCESS) UnregisterProvider(bits, nullptr);
  return result;
}

long UnregisterProvider(ModuleBits bits, bool* wasRegistered) {
  const LONG result = DeleteKey(ProviderKey().c_str(), ViewOf(bits));
  if (wasRegistered != nullptr) *wasRegistered = result == ERROR_SUCCESS;
  return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}
}  // namespace vel
