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

namespace {
// A SID from its text, freed with the object.
class SidFromText {
 public:
  explicit SidFromText(const std::wstring& text) {
    if (!text.empty()) ConvertStringSidToSidW(text.c_str(), &sid_);
  }
  ~SidFromText() {
    if (sid_ != nullptr) LocalFree(sid_);
  }
  SidFromText(const SidFromText&) = delete;
  SidFromText& operator=(const SidFromText&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

// Whether a folder is the current user's alone, as the system reports it:
// owned by that user, SYSTEM or the Administrators (who may change its list
// anyway), and no access allowed to anyone but that user and SYSTEM.
bool IsOwnerOnlyFolder(const std::wstring& folder) {
  const SidFromText user(CurrentUserSid());
  if (user.get() == nullptr) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool alone = dacl != nullptr && owner != nullptr &&
               (EqualSid(owner, user.get()) || IsWellKnownSid(owner, WinLocalSystemSid) ||
                IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  for (DWORD i = 0; alone && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      alone = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    alone = header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            (allowed->Mask == 0 || EqualSid(sid, user.get()) ||
             IsWellKnownSid(sid, WinLocalSystemSid));
  }
  LocalFree(descriptor);
  return alone;
}

bool SetProtectedDacl(const std::wstring& folder, PACL dacl) {
  std::wstring name = folder;
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

// Whether this system keeps a folder's access list as it is set: tried on a
// new folder inside, which is removed again. Wine keeps no list of its own; it
// turns one into Unix modes, which gives the group and everyone access here.
bool NarrowingHolds(const std::wstring& folder, PACL dacl) {
  const std::wstring probe = folder + L"\\.narrowing-probe-" +
                             std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(GetTickCount());
  if (!CreateDirectoryW(probe.c_str(), nullptr)) return false;
  const bool holds = SetProtectedDacl(probe, dacl) && IsOwnerOnlyFolder(probe);
  RemoveDirectoryW(probe.c_str());
  return holds;
}
}  // namespace

// A new folder gets the descriptor as it is created. An existing one that is
// private already stays as it is; any other gets the descriptor's list where
// the system keeps it as set, and is never widened.
bool MakeOwnerOnlyFolder(const std::string& path) {
  const std::filesystem::path folder(path);
  std::error_code error;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
  OwnerOnlyDescriptor owner(L"FA", true);
  if (owner.Attributes() == nullptr) {
    std::filesystem::create_directories(folder, error);
    return false;
  }
  if (CreateDirectoryW(folder.c_str(), owner.Attributes())) return true;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  const std::wstring wide = folder.wstring();
  if (IsOwnerOnlyFolder(wide)) return true;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(owner.Descriptor(), &present, &dacl, &defaulted)) return false;
  return NarrowingHolds(wide, dacl) && SetProtectedDacl(wide, dacl) && IsOwnerOnlyFolder(wide);
}
#else
bool MakeOwnerOnlyFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path), error);
  if (error) return false;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
  return !error;
}
#endif
}  // namespace sim
