// Module start's language choice and log-directory lookup.
#include "support/startup.h"

#include <windows.h>

#include <cstring>

#include "support/log.h"
#include "ui/messages.h"

namespace vel {
namespace {
constexpr LCID kLocaleTraditionalTaiwan = 0x0404;
constexpr LCID kLocaleTraditionalHongKong = 0x0C04;
constexpr LCID kLocaleSimplifiedChina = 0x0804;
constexpr std::uint16_t kLanguageSimplified = 1;
constexpr std::uint16_t kLanguageTraditional = 2;
constexpr std::uint16_t kLanguageEnglish = 3;

constexpr char kToolKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Tollex.exe";
constexpr char kLogFolder[] = "\\log";

// The registry's default value of the tool's key as a terminated string; false
// when the key or the value is missing, empty, not a string, or too long.
bool ReadToolPath(char (&value)[kLogPathSize]) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kToolKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = kLogPathSize;
  const LSTATUS status =
      RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // The stored value need not carry its terminator.
  if (size < kLogPathSize) {
    value[size] = '\0';
  } else if (value[kLogPathSize - 1] != '\0') {
    return false;
  }
  return value[0] != '\0';
}
}  // namespace

std::uint32_t ChooseUiLanguage() {
  const LCID locale = GetSystemDefaultLCID();
  if (locale == kLocaleTraditionalTaiwan || locale == kLocaleTraditionalHongKong)
    UiLanguage = kLanguageTraditional;
  else if (locale == kLocaleSimplifiedChina)
    UiLanguage = kLanguageSimplified;
  else
    UiLanguage = kLanguageEnglish;
  return locale;
}

int ReadLogDirectory() {
  char value[kLogPathSize] = {};
  if (!ReadToolPath(value)) return 0;
  // The tool's folder: cut at the last backslash, dropping the file name.
  if (char* lastSeparator = std::strrchr(value, '\\')) *lastSeparator = '\0';
  // A folder that leaves no room for "\log" would give a wrong directory: no log.
  if (std::strlen(value) + sizeof kLogFolder > kLogPathSize) return 0;
  std::strcat(value, kLogFolder);
  std::memcpy(LogDirectory, value, kLogPathSize);
  return 0;
}
}  // namespace vel
