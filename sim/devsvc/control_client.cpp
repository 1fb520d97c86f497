// Sends one control command to the running device service.
#include "sim/devsvc/control_client.h"

#include <windows.h>

#include "sim/devsvc/pipe_message.h"

namespace devsvc {
namespace {
// Opens the control pipe, waiting for a free instance until the deadline.
// Overlapped, so that the exchange too can end at the deadline.
HANDLE OpenControlPipe(ULONGLONG deadline) {
  for (;;) {
    HANDLE pipe = CreateFileW(kControlPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return INVALID_HANDLE_VALUE;
    if (GetLastError() == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(kControlPipeName, static_cast<DWORD>(deadline - now));
    } else {
      Sleep(10);  // no service yet
    }
  }
}
}  // namespace

std::optional<std::string> SendControlCommand(const std::string& command, unsigned timeoutMs) {
  // A service that took the connection but never answers (hung, stopped in
  // a debugger) must not hold the caller past the deadline either.
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  HANDLE pipe = OpenControlPipe(deadline);
  if (pipe == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD mode = PIPE_READMODE_MESSAGE;
  std::optional<std::string> answer;
  if (SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) &&
      WriteMessage(pipe, command.data(), command.size(), deadline)) {
    answer = ReadMessage(pipe, kControlMessageLimit, deadline);
  }
  CloseHandle(pipe);
  return answer;
}
}  // namespace devsvc
