// The least a module instance must do at load: create the device pipe and
// wait (overlapped, bounded) until the device service connects; close it at
// unload. A few calls into the module's other system DLLs keep the same DLLs
// in its import table, so that both loads pay the same loader work; built
// with BENCH_PIPE_ONLY it leaves them out, to show what they cost.
#include <windows.h>
#ifndef BENCH_PIPE_ONLY
// after windows.h
#include <imm.h>
#endif

namespace {
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\velmon_device_message";
constexpr DWORD kPipeBuffer = 2048;
constexpr DWORD kWaitMs = 15000;
HANDLE g_pipe = INVALID_HANDLE_VALUE;

bool ConnectDevicePipe() {
  g_pipe = CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, nullptr);
  if (g_pipe == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool connected = ConnectNamedPipe(g_pipe, &overlapped) != FALSE;
  if (!connected) {
    const DWORD error = GetLastError();
    DWORD unused = 0;
    connected = error == ERROR_PIPE_CONNECTED ||
                (error == ERROR_IO_PENDING &&
                 WaitForSingleObject(overlapped.hEvent, kWaitMs) == WAIT_OBJECT_0 &&
                 GetOverlappedResult(g_pipe, &overlapped, &unused, FALSE));
    if (!connected) CancelIo(g_pipe);
  }
  CloseHandle(overlapped.hEvent);
  return connected;
}
}  // namespace

#ifndef BENCH_PIPE_ONLY
// Never called: it only names one function of each of the module's DLLs.
extern "C" __declspec(dllexport) void WINAPI BareModuleImports(HWND window) {
  MessageBoxW(window, L"", L"", MB_OK);
  ImmReleaseContext(window, ImmGetContext(window));
  HKEY key = nullptr;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key);
}
#endif

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) return ConnectDevicePipe() ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH && g_pipe != INVALID_HANDLE_VALUE) CloseHandle(g_pipe);
  return TRUE;
}
