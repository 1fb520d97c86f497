// Owner-only descriptors and folders.
#include "sim/token/owner_only.h"

#include <filesystem>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include "sim/token/owner_only_descriptor.h"

#include <aclapi.h>
#include <sddl.h>
#endif

namespace sim {
#if defined(_WIN32)
// Restricts a folder to the user who runs the process. On Windows the SID of the process token
// becomes part of an SDDL string, OwnerOnlyDescriptor turns that into a security descriptor it
// owns, and MakeOwnerOnlyFolder applies it; elsewhere the folder mode does the work. A failure to
// read the SID passes up as an empty string, then as null attributes, then as false.
std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This first call is expected to fail and only reports the size needed; a size still at 0 skips
  // the second call.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  std::wstring text;
  wchar_t* sid = nullptr;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    text = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

OwnerOnlyDescriptor::OwnerOnlyDescriptor(const wchar_t* accessRight, bool inherit) {
  const std::wstring user = CurrentUserSid();
  if (user.empty()) return;
  // For an inheriting folder this gives D:P(A;OICI;FA;;;S-1-5-...), where P keeps out entries
  // inherited from the parent.
  const std::wstring sddl = std::wstring(L"D:P(A;") + (inherit ? L"OICI" : L"") + L";" +
                            accessRight + L";;;" + user + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor_, nullptr)) {
    descriptor_ = nullptr;
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnlyDescriptor::~OwnerOnlyDescriptor() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

// A new folder gets the descriptor as it is created; an existing one has its
// DACL replaced.
bool MakeOwnerOnlyFolder(const std::string& path) {
  const std::filesystem::path folder(path);
  std::error_code error;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
  OwnerOnlyDescriptor owner(L"FA", true);
  if (owner.Attributes() == nullptr) {
    // The folder is still created, without the restriction, and false tells the caller so.
    std::filesystem::create_directories(folder, error);
    return false;
  }
  if (CreateDirectoryW(folder.c_str(), owner.Attributes())) return true;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // The DACL points into the descriptor, so owner must live until the call below returns.
  if (!GetSecurityDescriptorDacl(owner.Descriptor(), &present, &dacl, &defaulted)) return false;
  std::wstring wide = folder.wstring();
  return SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}
#else
bool MakeOwnerOnlyFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path), error);
  if (error) return false;
  // An existing folder gets here too, and replace drops whatever group and other bits it had.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
  return !error;
}
#endif
}  // namespace sim
