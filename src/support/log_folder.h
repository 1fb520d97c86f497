// Where the module's log goes: the folder that the registry names at load.
// The bank's tool keeps a "log" folder beside itself; without that tool's
// key, the module's own LogFolder setting names the folder (win32 only).
#pragma once
#include "support/log.h"

namespace vel {
// Both under HKEY_LOCAL_MACHINE, in the 32-bit view, where the installer and
// the tool write them (platform/win32/setting_views.h).
constexpr char kBankToolKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Tollex.exe";
constexpr char kSettingsKey[] = "SOFTWARE\\Velcsp";
// REG_SZ or REG_EXPAND_SZ (expanded in the process that loads the module).
constexpr char kLogFolderValue[] = "LogFolder";

enum class LogFolderSource {
  kNone,      // nothing is logged
  kBankTool,  // the "log" folder beside the bank's tool
  kSetting,   // the LogFolder value
};

// The log directory at this moment: the bank tool's folder plus "\log" while
// its key exists, else the LogFolder value. Empty, with kNone, when neither
// gives a directory that fits. The folder itself may be missing.
LogFolderSource FindLogDirectory(char (&directory)[kLogPathSize]);
}  // namespace vel
