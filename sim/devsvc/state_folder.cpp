// The state folder's access, checked before any token image is read or made.
#include "sim/devsvc/state_folder.h"

#include <windows.h>

#include <filesystem>

#include "sim/token/owner_only.h"

namespace devsvc {
namespace {
bool VolumeKeepsAccessLists(const std::wstring& folder) {
  wchar_t root[MAX_PATH + 1];
  DWORD flags = 0;
  return GetVolumePathNameW(folder.c_str(), root, MAX_PATH + 1) &&
         GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_PERSISTENT_ACLS) != 0;
}
}  // namespace

bool PrepareStateFolder(const std::string& path) {
  if (sim::MakeOwnerOnlyFolder(path)) return true;
  const std::filesystem::path folder(path);
  std::error_code error;
  return !std::filesystem::is_directory(folder, error) || !VolumeKeepsAccessLists(folder.wstring());
}
}  // namespace devsvc
