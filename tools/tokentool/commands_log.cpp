// log on [FOLDER] | off | show: the module's log for support. The module
// logs into the folder that LogFolder (HKLM\SOFTWARE\Velcsp) names, unless
// the bank's tool is installed, whose "log" folder it takes then; a program
// reads the setting when it loads the module. No PIN or key is ever logged.
#include <windows.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <string>

#include "platform/win32/setting_views.h"
#include "support/log_folder.h"
#include "tools/tokentool/commands.h"

namespace tokentool {
namespace {
// Each user's own folder: the programs a user runs may write there.
constexpr char kDefaultFolder[] = "%APPDATA%\\velcsp\\log";
// The length a month's file adds to the folder: a backslash, six digits and ".log" make 11; the -
// 1 drops the literal's terminating null.
constexpr std::size_t kMonthFileChars = sizeof "\\200001.log" - 1;
constexpr std::size_t kShownLines = 20;

// Expands for the user who runs the tool. The returned length counts the terminating null, so a
// length equal to the buffer still fits and a larger one means the text did not. Failure gives an
// empty string, which IsFullPath then refuses.
std::string Expanded(const std::string& text) {
  char expanded[vel::kLogPathSize] = {};
  const DWORD length = ExpandEnvironmentStringsA(text.c_str(), expanded, sizeof expanded);
  return length == 0 || length > sizeof expanded ? std::string() : std::string(expanded);
}

// A drive path (C:\...) or a share (\\server\...).
bool IsFullPath(const std::string& path) {
  // "C:\" is the shortest drive path that passes; "C:logs" fails because its third character is no
  // backslash. The rfind from position 0 tests only whether the path starts with two backslashes.
  return (path.size() >= 3 && path[1] == ':' && path[2] == '\\') || path.rfind("\\\\", 0) == 0;
}

// The folder and the ones above it, as far as they are missing.
bool MakeFolders(const std::string& path) {
  // The search starts behind the "C:\" of a drive path, so the root itself is not created. For
  // C:\logs\velcsp the first pass makes C:\logs; the next finds no further backslash, so substr
  // takes the whole path and the loop ends after making it. A folder that exists already counts as
  // made.
  for (std::size_t at = path.find('\\', 3); ; at = path.find('\\', at + 1)) {
    const std::string part = path.substr(0, at);
    if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
    if (at == std::string::npos) return true;
  }
}

bool IsFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all its bits set, the directory bit too, so it must be ruled out
  // first.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The bank's tool, while it is installed, keeps the log beside itself.
void NoteBankTool() {
  // The buffer is read only when the bank's tool is the source; otherwise nothing is printed.
  char directory[vel::kLogPathSize];
  if (vel::FindLogDirectory(directory) == vel::LogFolderSource::kBankTool)
    Note("the bank's tool is installed: the module logs beside it, into %s", directory);
}

int LogOn(const std::string& folder) {
  // A folder with a percent sign is kept in two forms: the expanded one is checked and created
  // here, the text as given goes into the registry, so that it can expand differently for each
  // user.
  const bool expands = folder.find('%') != std::string::npos;
  const std::string directory = expands ? Expanded(folder) : folder;
  if (!IsFullPath(directory))
    return Fail(kExitUsage, "the log folder is a full path (C:\\... or \\\\server\\...)");
  // Leaves room for the month's file name and a terminating null. If kLogPathSize were 260, a
  // folder of 248 characters would pass (248 + 11 = 259) and one of 249 would be refused.
  if (directory.size() + kMonthFileChars >= vel::kLogPathSize)
    return Fail(kExitUsage, "the log folder's path has at most %zu characters",
                vel::kLogPathSize - 1 - kMonthFileChars);
  // The folder is made before the setting is written, so a folder that cannot be made leaves
  // LogFolder as it was.
  if (!MakeFolders(directory))
    return Fail(kExitFailure, "the folder %s cannot be made (error %lu)", directory.c_str(),
                static_cast<unsigned long>(GetLastError()));
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, vel::kSettingsKey, 0, nullptr, 0,
                                   KEY_SET_VALUE | vel::kSettingWriteView, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    // REG_EXPAND_SZ marks the text as holding variables for its reader to expand. The size
    // includes the terminating null, as the registry expects for strings.
    status = RegSetValueExA(key, vel::kLogFolderValue, 0, expands ? REG_EXPAND_SZ : REG_SZ,
                            reinterpret_cast<const BYTE*>(folder.c_str()),
                            static_cast<DWORD>(folder.size() + 1));
    RegCloseKey(key);
  }
  if (status == ERROR_ACCESS_DENIED)
    return Fail(kExitFailure, "setting LogFolder needs administrator rights");
  if (status != ERROR_SUCCESS)
    return Fail(kExitFailure, "LogFolder was not set (error %ld)", static_cast<long>(status));
  std::printf("logging on: %s\n", directory.c_str());
  if (expands) Note("LogFolder is %s, expanded for each user's programs", folder.c_str());
  Note("programs that load the module from now on write their lines there");
  NoteBankTool();
  return kExitOk;
}

int LogOff() {
  HKEY key = nullptr;
  LSTATUS status =
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, vel::kSettingsKey, 0, KEY_SET_VALUE | vel::kSettingWriteView,
                    &key);
  if (status == ERROR_SUCCESS) {
    status = RegDeleteValueA(key, vel::kLogFolderValue);
    RegCloseKey(key);
  }
  if (status == ERROR_ACCESS_DENIED)
    return Fail(kExitFailure, "removing LogFolder needs administrator rights");
  // ERROR_FILE_NOT_FOUND comes from an absent key as well as an absent value. Both mean that
  // logging was off already, so the command succeeds and can be repeated.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    return Fail(kExitFailure, "LogFolder was not removed (error %ld)", static_cast<long>(status));
  std::printf(status == ERROR_SUCCESS ? "logging off\n" : "logging was off\n");
  NoteBankTool();
  return kExitOk;
}

// The last lines of the file, as they are (their time prefix is GBK text).
void PrintLastLines(std::ifstream& file) {
  std::deque<std::string> last;
  for (std::string line; std::getline(file, line);) {
    // The file is opened in binary mode, so the carriage return of each line end is still there
    // and is taken off here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    last.push_back(line);
    if (last.size() > kShownLines) last.pop_front();
  }
  std::printf("last %zu line(s):\n", last.size());
  for (const std::string& line : last) std::printf("%s\n", line.c_str());
}

int LogShow() {
  char directory[vel::kLogPathSize];
  const vel::LogFolderSource source = vel::FindLogDirectory(directory);
  // Logging that is off, a folder that does not exist and a month without a file are all valid
  // answers to show, so each returns kExitOk.
  if (source == vel::LogFolderSource::kNone) {
    std::printf("logging is off: no LogFolder under HKLM\\%s (tokentool log on)\n",
                vel::kSettingsKey);
    return kExitOk;
  }
  std::printf("log folder: %s (%s)\n", directory,
              source == vel::LogFolderSource::kBankTool ? "beside the bank's tool" : "LogFolder");
  if (!IsFolder(directory)) {
    std::printf("the folder does not exist: nothing is logged\n");
    return kExitOk;
  }
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char name[16];
  // The name follows the local date: March 2024 gives 202403.log. Files of earlier months are not
  // looked at.
  std::snprintf(name, sizeof name, "%04u%02u.log", now.wYear, now.wMonth);
  const std::string path = std::string(directory) + "\\" + name;
  std::printf("log file: %s\n", path.c_str());
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::printf("no lines this month\n");
    return kExitOk;
  }
  PrintLastLines(file);
  return kExitOk;
}
}  // namespace

int CommandLog(const ModuleApi&, const Options& options) {
  const std::string& verb = options.arguments[0];
  const bool folderGiven = options.arguments.size() > 1;
  // "on" is handled first because it alone may have a second argument; after it, a folder given
  // with any other verb is a usage error. The verb itself must be present, as arguments[0] is read
  // unchecked.
  if (verb == "on") return LogOn(folderGiven ? options.arguments[1] : kDefaultFolder);
  if (folderGiven) return Fail(kExitUsage, "only log on takes a folder");
  if (verb == "off") return LogOff();
  if (verb == "show") return LogShow();
  return Fail(kExitUsage, "log takes on [FOLDER], off or show");
}
}  // namespace tokentool
