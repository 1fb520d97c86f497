// The other processes of the device pipe tests. Usage:
//   device_pipe_peer knock   opens the module's pipe as soon as it exists and closes it at once
//   device_pipe_peer pose    opens it and waits for a request, as a false device service would
//   device_pipe_peer served-load  starts devsvc.exe (without Wine's traces), then
//                                 loads velcsp.dll from beside this program
// Exit codes: 0 knocked / posed and was dropped without a request / loaded;
// 1 no pipe came / the load failed; 2 a request reached the poser; 3 usage;
// 4 the service did not start.
#include <windows.h>

#include <string>

#include "tests/e2e/common/devsvc_process.h"

namespace {
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\velmon_device_message";
constexpr DWORD kPipeWaitMs = 20000;
constexpr DWORD kRetryMs = 2;

HANDLE OpenModulePipe() {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < kPipeWaitMs) {
    HANDLE pipe = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    Sleep(kRetryMs);
  }
  return INVALID_HANDLE_VALUE;
}

int Knock() {
  HANDLE pipe = OpenModulePipe();
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(pipe);
  return 0;
}

// A module that took this process for its device service would send a request.
int Pose() {
  HANDLE pipe = OpenModulePipe();
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  char request[2048];
  DWORD read = 0;
  const BOOL got = ReadFile(pipe, request, sizeof request, &read, nullptr);
  CloseHandle(pipe);
  return got || GetLastError() == ERROR_MORE_DATA ? 2 : 0;
}

// The load the relay trace of this process shows; the service it needs runs
// untraced.
int ServedLoad() {
  vel::e2e::DevsvcProcess service;
  SetEnvironmentVariableW(L"WINEDEBUG", L"-all");
  if (!service.Start()) return 4;
  HMODULE loaded = LoadLibraryW((vel::e2e::ProgramDirectory() + L"velcsp.dll").c_str());
  if (loaded == nullptr) return 1;
  FreeLibrary(loaded);
  return 0;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc == 2 ? argv[1] : L"";
  if (mode == L"knock") return Knock();
  if (mode == L"pose") return Pose();
  if (mode == L"served-load") return ServedLoad();
  return 3;
}
