/*
 * Exchanges messages with a child process over a named pipe, so that the bare transport can be
 * timed. The constructor creates the pipe, starts the echo program with the pipe's name and waits
 * for it to connect; a step that fails returns early and leaves connected_ false. RoundTrip needs
 * a connected pipe and takes the blocking or the overlapped path by whether event_ is set. The
 * destructor closes the pipe before it waits for the child, since that is the child's signal to
 * exit.
 */
#include "bench/wine/bare_pipe.h"

namespace bench {
namespace {
constexpr DWORD kPipeBuffer = 2048;
constexpr DWORD kDeadlineMs = 60000;  // the module's default exchange deadline
}  // namespace

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

BarePipe::BarePipe(std::size_t requestSize, std::size_t replySize, Kind kind)
    : request_(requestSize, 0x33), reply_(kPipeBuffer) {
  static int instances = 0;
  // The process id and the counter keep the names of several pipes apart, within one run and
  // between runs.
  const std::wstring name = L"\\\\.\\pipe\\velbench_bare_" +
                            std::to_wstring(GetCurrentProcessId()) + L"_" +
                            std::to_wstring(++instances);
  if (kind == Kind::kOverlapped) {
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event_ == nullptr) return;
  }
  pipe_ = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | (event_ != nullptr ? FILE_FLAG_OVERLAPPED : 0),
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, nullptr);
  if (pipe_ == INVALID_HANDLE_VALUE) return;
  std::wstring command = L"\"" + ProgramFolder() + L"bench_pipe_echo.exe\" " + name + L" " +
                         std::to_wstring(replySize);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // CreateProcessW may write to its command line, so it gets the string's own mutable buffer.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &echo_)) {
    return;
  }
  if (event_ == nullptr) {
    // The child may connect before this call, which then fails with ERROR_PIPE_CONNECTED although
    // the pipe is ready.
    connected_ = ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    return;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event_;
  DWORD unused = 0;
  connected_ = ConnectNamedPipe(pipe_, &overlapped) || GetLastError() == ERROR_PIPE_CONNECTED ||
               (GetLastError() == ERROR_IO_PENDING &&
                GetOverlappedResult(pipe_, &overlapped, &unused, TRUE));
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
  if (event_ != nullptr) CloseHandle(event_);
}

template <typename Start>
bool BarePipe::Overlapped(Start start) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event_;
  ResetEvent(event_);
  // An operation that finishes at once sets the event just as a pending one does later, so both go
  // on to the wait.
  if (!start(&overlapped) && GetLastError() != ERROR_IO_PENDING) return false;
  DWORD n = 0;
  if (WaitForSingleObject(event_, kDeadlineMs) != WAIT_OBJECT_0) {
    CancelIo(pipe_);
    // The OVERLAPPED is on this stack frame, so the cancelled operation must have ended before the
    // return.
    GetOverlappedResult(pipe_, &overlapped, &n, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe_, &overlapped, &n, FALSE) != FALSE;
}

bool BarePipe::RoundTrip() {
  if (event_ != nullptr) {
    return Overlapped([&](OVERLAPPED* o) {
             return WriteFile(pipe_, request_.data(), static_cast<DWORD>(request_.size()), nullptr,
                              o);
           }) &&
           Overlapped([&](OVERLAPPED* o) {
             return ReadFile(pipe_, reply_.data(), kPipeBuffer, nullptr, o);
           });
  }
  DWORD n = 0;
  return WriteFile(pipe_, request_.data(), static_cast<DWORD>(request_.size()), &n, nullptr) &&
         ReadFile(pipe_, reply_.data(), kPipeBuffer, &n, nullptr);
}
}  // namespace bench
