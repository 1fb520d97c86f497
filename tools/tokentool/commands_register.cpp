// register / unregister: make the module the provider that CryptoAPI loads by
// its provider name, or take it away again. The module itself is not loaded:
// registration needs neither the device service nor a token. A registration
// belongs to the registry view of the module's bits, read from its file: a
// 32-bit tool registers the 64-bit module for 64-bit programs too.
#include <cstdio>
#include <string>

#include "provider/registration.h"
#include "tools/tokentool/commands.h"

namespace tokentool {
namespace {
// velcsp.dll in the tool's own folder, as LoadModule takes it.
bool ModuleBesideTool(std::wstring* path) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  std::wstring folder(self, length);
  folder.resize(folder.find_last_of(L"\\/") + 1);
  *path = folder + L"velcsp.dll";
  return GetFileAttributesW(path->c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The module file given by its full path (an installer's tool runs from
// elsewhere), as registration records it.
bool GivenModule(const std::string& given, std::wstring* path) {
  wchar_t full[MAX_PATH];
  const std::wstring wide(given.begin(), given.end());
  const DWORD length = GetFullPathNameW(wide.c_str(), MAX_PATH, full, nullptr);
  if (length == 0 || length >= MAX_PATH || wide != full) return false;
  *path = full;
  const DWORD attributes = GetFileAttributesW(full);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The machine a PE file is built for, from its file header; 0 when the file
// is no PE image.
WORD PeMachine(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  IMAGE_DOS_HEADER dos{};
  DWORD signature = 0;
  IMAGE_FILE_HEADER header{};
  DWORD read = 0;
  const bool ok =
      ReadFile(file, &dos, sizeof dos, &read, nullptr) && read == sizeof dos &&
      dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
      SetFilePointer(file, dos.e_lfanew, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
      ReadFile(file, &signature, sizeof signature, &read, nullptr) && read == sizeof signature &&
      signature == IMAGE_NT_SIGNATURE && ReadFile(file, &header, sizeof header, &read, nullptr) &&
      read == sizeof header;
  CloseHandle(file);
  return ok ? header.Machine : 0;
}

bool Is64BitWindows() {
  if (sizeof(void*) == 8) return true;
  BOOL wow64 = FALSE;
  using IsWow64Function = BOOL(WINAPI*)(HANDLE, PBOOL);
  // From XP SP2 on; without it the system is 32-bit.
  const auto isWow64 = reinterpret_cast<IsWow64Function>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
  return isWow64 != nullptr && isWow64(GetCurrentProcess(), &wow64) && wow64;
}

// The module's path (beside the tool by default) and its bits; the exit code
// when it cannot be had.
int FindModule(const Options& options, std::wstring* path, vel::ModuleBits* bits) {
  if (!options.arguments.empty()) {
    if (!GivenModule(options.arguments[0], path))
      return Fail(kExitUsage, "%s is not the full path of a module file",
                  options.arguments[0].c_str());
  } else if (!ModuleBesideTool(path)) {
    std::fprintf(stderr, "tokentool: velcsp.dll was not found next to tokentool.exe\n");
    return kExitFailure;
  }
  switch (PeMachine(*path)) {
    case IMAGE_FILE_MACHINE_I386:
      *bits = vel::ModuleBits::k32;
      return kExitOk;
    case IMAGE_FILE_MACHINE_AMD64:
      if (!Is64BitWindows())
        return Fail(kExitFailure, "%ls is a 64-bit module; this Windows runs 32-bit programs only",
                    path->c_str());
      *bits = vel::ModuleBits::k64;
      return kExitOk;
    default:
      return Fail(kExitFailure, "%ls is not a module for x86 or x64 Windows", path->c_str());
  }
}

const char* KindOf(vel::ModuleBits bits) {
  return bits == vel::ModuleBits::k64 ? "64-bit" : "32-bit";
}
}  // namespace

int CommandRegister(const Options& options) {
  std::wstring path;
  vel::ModuleBits bits{};
  if (const int failed = FindModule(options, &path, &bits); failed != kExitOk) return failed;
  const LONG result = vel::RegisterProvider(path.c_str(), bits);
  if (result != ERROR_SUCCESS) {
    std::fprintf(stderr, "tokentool: the provider could not be registered (error %ld)\n", result);
    return kExitFailure;
  }
  std::printf("registered \"%s\" for %s programs: %ls\n", vel::kProviderName, KindOf(bits),
              path.c_str());
  return kExitOk;
}

int CommandUnregister(const Options& options) {
  std::wstring path;
  vel::ModuleBits bits{};
  if (const int failed = FindModule(options, &path, &bits); failed != kExitOk) return failed;
  bool wasRegistered = false;
  const LONG result = vel::UnregisterProvider(bits, &wasRegistered);
  if (result != ERROR_SUCCESS) {
    std::fprintf(stderr, "tokentool: the provider could not be unregistered (error %ld)\n", result);
    return kExitFailure;
  }
  std::printf(wasRegistered ? "unregistered \"%s\" for %s programs\n"
                            : "\"%s\" was not registered for %s programs\n",
              vel::kProviderName, KindOf(bits));
  return kExitOk;
}
}  // namespace tokentool
