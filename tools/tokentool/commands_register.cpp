// register / unregister: make the module the provider that CryptoAPI loads by
// its provider name, or take it away again. The module itself is not loaded:
// registration needs neither the device service nor a token.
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
}  // namespace

int CommandRegister(const Options& options) {
  std::wstring path;
  if (!options.arguments.empty()) {
    if (!GivenModule(options.arguments[0], &path))
      return Fail(kExitUsage, "%s is not the full path of a module file",
                  options.arguments[0].c_str());
  } else if (!ModuleBesideTool(&path)) {
    std::fprintf(stderr, "tokentool: velcsp.dll was not found next to tokentool.exe\n");
    return kExitFailure;
  }
  const LONG result = vel::RegisterProvider(path.c_str());
  if (result != ERROR_SUCCESS) {
    std::fprintf(stderr, "tokentool: the provider could not be registered (error %ld)\n", result);
    return kExitFailure;
  }
  std::printf("registered \"%s\": %ls\n", vel::kProviderName, path.c_str());
  return kExitOk;
}

int CommandUnregister() {
  bool wasRegistered = false;
  const LONG result = vel::UnregisterProvider(&wasRegistered);
  if (result != ERROR_SUCCESS) {
    std::fprintf(stderr, "tokentool: the provider could not be unregistered (error %ld)\n", result);
    return kExitFailure;
  }
  std::printf(wasRegistered ? "unregistered \"%s\"\n" : "\"%s\" was not registered\n",
              vel::kProviderName);
  return kExitOk;
}
}  // namespace tokentool
