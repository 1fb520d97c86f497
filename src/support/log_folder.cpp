// The log directory from the registry: the bank tool's App Paths entry, or
// the module's own LogFolder value when that entry is absent.
#include "support/log_folder.h"

#include <windows.h>

#include <cstring>

#include "platform/win32/setting_views.h"

namespace vel {
namespace {
constexpr char kLogSubfolder[] = "\\log";

enum class Read { kNoKey, kUnusable, kText };

// The value read as terminated text; it need not carry its terminator.
Read TextOf(char (&text)[kLogPathSize], DWORD size, DWORD type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Read::kUnusable;
  if (size < kLogPathSize) {
    text[size] = '\0';
  } else if (text[kLogPathSize - 1] != '\0') {
    return Read::kUnusable;
  }
  return text[0] != '\0' ? Read::kText : Read::kUnusable;
}

// A string value (nullptr: the key's default value) as terminated text, from
// the first setting view that holds it; kUnusable when a view holds the key
// but none the value as text.
Read ReadText(const char* keyName, const char* valueName, char (&text)[kLogPathSize],
              DWORD* type) {
  Read found = Read::kNoKey;
  for (const REGSAM view : kSettingViews) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_QUERY_VALUE | view, &key) !=
        ERROR_SUCCESS)
      continue;
    DWORD size = kLogPathSize;
    const LSTATUS status =
        RegQueryValueExA(key, valueName, nullptr, type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    found = Read::kUnusable;
    if (status == ERROR_FILE_NOT_FOUND) continue;
    return status == ERROR_SUCCESS ? TextOf(text, size, *type) : Read::kUnusable;
  }
  return found;
}

// The bank tool's folder: its path cut at the last backslash, plus "\log".
bool BankToolDirectory(char (&value)[kLogPathSize]) {
  if (char* lastSeparator = std::strrchr(value, '\\')) *lastSeparator = '\0';
  // A folder that leaves no room for "\log" would give a wrong directory: no log.
  if (std::strlen(value) + sizeof kLogSubfolder > kLogPathSize) return false;
  std::strcat(value, kLogSubfolder);
  return true;
}

// The setting as it is, or expanded for this process.
bool SettingDirectory(char (&value)[kLogPathSize], DWORD type) {
  if (type != REG_EXPAND_SZ) return true;
  char expanded[kLogPathSize];
  const DWORD length = ExpandEnvironmentStringsA(value, expanded, kLogPathSize);
  if (length == 0 || length > kLogPathSize) return false;
  std::memcpy(value, expanded, kLogPathSize);
  return value[0] != '\0';
}
}  // namespace

LogFolderSource FindLogDirectory(char (&directory)[kLogPathSize]) {
  char value[kLogPathSize] = {};
  DWORD type = 0;
  LogFolderSource source = LogFolderSource::kNone;
  switch (ReadText(kBankToolKey, nullptr, value, &type)) {
    case Read::kText:
      if (BankToolDirectory(value)) source = LogFolderSource::kBankTool;
      break;
    case Read::kUnusable:
      break;
    case Read::kNoKey:
      if (ReadText(kSettingsKey, kLogFolderValue, value, &type) == Read::kText &&
          SettingDirectory(value, type))
        source = LogFolderSource::kSetting;
      break;
  }
  if (source == LogFolderSource::kNone) value[0] = '\0';
  std::memcpy(directory, value, kLogPathSize);
  return source;
}
}  // namespace vel
