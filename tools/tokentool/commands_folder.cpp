// protect-folder: the access list of an install folder, for the installer.
// Outside Program Files a new folder keeps what its parent gives (often: any
// user may modify), and every CryptoAPI program loads the module from it and
// the elevated uninstaller runs this tool from it. The folder's owner becomes
// the Administrators, its list is cut from the parent's and gives the
// Administrators and SYSTEM full control and Users read and run, and the files
// it holds are reset to inherit that list alone. An earlier installation's
// folder (--force, which the installer gives when the machine's uninstall
// entry names this folder) may also hold the folders the installer makes.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "tools/tokentool/commands.h"

namespace tokentool {
namespace {
constexpr wchar_t kInstallFolderAccess[] =
    L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Calls visit for every entry directly in the folder until it returns false;
// false when the folder cannot be read or visit stopped.
template <typename Visit>
bool ForEachEntry(const std::wstring& folder, Visit visit) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool going = true;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") going = visit(name, entry.dwFileAttributes);
  } while (going && FindNextFileW(search, &entry));
  FindClose(search);
  return going;
}

bool IsFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The folders the installer makes in the install folder.
bool IsInstallersFolder(const std::wstring& name) {
  return _wcsicmp(name.c_str(), L"examples") == 0 || _wcsicmp(name.c_str(), L"x86") == 0;
}

// A new folder of the module's own holds files only; an earlier
// installation's also the installer's folders. A list set on one that holds
// other folders (a drive, Program Files itself) would reach other programs'
// files.
bool HoldsOnlyOwnEntries(const std::wstring& folder, bool earlierInstallation) {
  return ForEachEntry(folder, [&](const std::wstring& name, DWORD attributes) {
    return !IsFolder(attributes) ||
           (earlierInstallation && !IsLink(attributes) && IsInstallersFolder(name));
  });
}

DWORD SetAccess(const std::wstring& path, SECURITY_INFORMATION parts, PSID owner, PACL dacl) {
  std::wstring name = path;
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, parts, owner, nullptr, dacl, nullptr);
}

// Every file in the folder, and in its folders, gets the Administrators as
// owner and only what it inherits from the folder (an empty list of its own).
// Links are left alone: the elevated tool must not change what lies elsewhere.
DWORD ResetEntries(const std::wstring& folder, PSID owner) {
  ACL empty;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return GetLastError();
  DWORD result = ERROR_SUCCESS;
  ForEachEntry(folder, [&](const std::wstring& name, DWORD attributes) {
    if (IsLink(attributes)) return true;
    const std::wstring path = folder + L"\\" + name;
    result = SetAccess(path,
                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                           UNPROTECTED_DACL_SECURITY_INFORMATION,
                       owner, &empty);
    if (result == ERROR_SUCCESS && IsFolder(attributes)) result = ResetEntries(path, owner);
    return result == ERROR_SUCCESS;
  });
  return result;
}
}  // namespace

int CommandProtectFolder(const ModuleApi&, const Options& options) {
  const std::string& given = options.arguments[0];
  const int size = MultiByteToWideChar(CP_ACP, 0, given.c_str(), -1, nullptr, 0);
  std::wstring folder(size > 0 ? size - 1 : 0, L'\0');
  if (size > 0) MultiByteToWideChar(CP_ACP, 0, given.c_str(), -1, folder.data(), size);
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Fail(kExitFailure, "%s is not a folder", given.c_str());
  if (IsLink(attributes))
    return Fail(kExitFailure, "%s is a link; it is not changed", given.c_str());
  if (!HoldsOnlyOwnEntries(folder, options.force))
    return Fail(kExitFailure,
                options.force ? "%s holds folders not of an installation; it is not changed"
                              : "%s holds folders; it is not changed (it must be one of its own)",
                given.c_str());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kInstallFolderAccess, SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return Fail(kExitFailure, "the access list could not be built (error %lu)", GetLastError());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  DWORD result = GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) &&
                         GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)
                     ? ERROR_SUCCESS
                     : GetLastError();
  if (result == ERROR_SUCCESS)
    result = SetAccess(folder,
                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                           PROTECTED_DACL_SECURITY_INFORMATION,
                       owner, dacl);
  if (result == ERROR_SUCCESS) result = ResetEntries(folder, owner);
  LocalFree(descriptor);
  if (result != ERROR_SUCCESS)
    return Fail(kExitFailure, "the access list of %s could not be set (error %lu)", given.c_str(),
                result);
  std::printf("protected %s: Administrators and SYSTEM full control, Users read and run\n",
              given.c_str());
  return kExitOk;
}
}  // namespace tokentool
