#include "bench/wine/bare_pipe.h"

namespace bench {
namespace {
constexpr DWORD kPipeBuffer = 2048;
}

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

BarePipe::BarePipe(std::size_t requestSize, std::size_t replySize)
    : request_(requestSize, 0x33), reply_(kPipeBuffer) {
  const std::wstring name = L"\\\\.\\pipe\\velbench_bare_" + std::to_wstring(GetCurrentProcessId());
  pipe_ = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, nullptr);
  if (pipe_ == INVALID_HANDLE_VALUE) return;
  std::wstring command = L"\"" + ProgramFolder() + L"bench_pipe_echo.exe\" " + name + L" " +
                         std::to_wstring(replySize);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &echo_)) {
    return;
  }
  connected_ = ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
}

BarePipe::~BarePipe() {
  if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);  // the echo sees the end and exits
  if (echo_.hProcess != nullptr) {
    if (WaitForSingleObject(echo_.hProcess, 5000) != WAIT_OBJECT_0) {
      TerminateProcess(echo_.hProcess, 1);
    }
    CloseHandle(echo_.hProcess);
    CloseHandle(echo_.hThread);
  }
}

bool BarePipe::RoundTrip() {
  DWORD n = 0;
  return WriteFile(pipe_, request_.data(), static_cast<DWORD>(request_.size()), &n, nullptr) &&
         ReadFile(pipe_, reply_.data(), kPipeBuffer, &n, nullptr);
}
}  // namespace bench
