// Reads back the access lists of a folder and of every file in it, prints
// them (SDDL) and checks that no one may change them but the Administrators,
// SYSTEM and their owner, who must be the Administrators, SYSTEM or this
// (installing) user, and that users may read and run them. Exit code 0 when
// every one passes.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
// Any of these lets a holder replace the file or change who may.
constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr DWORD kReadAndRun = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

bool IsKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

bool IsThisUser(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool same = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                    EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid);
  CloseHandle(token);
  return same;
}

bool MayChange(PSID sid, PSID owner) {
  return IsKnown(sid, WinBuiltinAdministratorsSid) || IsKnown(sid, WinLocalSystemSid) ||
         EqualSid(sid, owner);
}

bool Check(const std::wstring& path) {
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, parts, &owner, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    std::printf("%ls: cannot be read\n", path.c_str());
    return false;
  }
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text,
                                                       nullptr);
  std::printf("%ls: %ls\n", path.c_str(), text != nullptr ? text : L"?");
  if (text != nullptr) LocalFree(text);
  bool passes = dacl != nullptr && owner != nullptr &&
                (IsKnown(owner, WinBuiltinAdministratorsSid) ||
                 IsKnown(owner, WinLocalSystemSid) || IsThisUser(owner));
  bool usersRead = false;
  for (DWORD i = 0; passes && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kChangeRights) != 0 && !MayChange(sid, owner)) {
      std::printf("  open: ACE %lu lets others change it\n", i);
      passes = false;
    }
    if ((IsKnown(sid, WinBuiltinUsersSid) || IsKnown(sid, WinWorldSid)) &&
        (allowed->Mask & kReadAndRun) == kReadAndRun)
      usersRead = true;
  }
  if (passes && !usersRead) std::printf("  users may not read and run it\n");
  LocalFree(descriptor);
  return passes && usersRead;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: folder_access FOLDER\n");
    return 2;
  }
  const std::wstring folder = argv[1];
  bool passes = Check(folder);
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return 1;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") passes = Check(folder + L"\\" + name) && passes;
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return passes ? 0 : 1;
}
