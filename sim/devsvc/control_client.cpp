// Sends one control command to the running device service.
#include "sim/devsvc/control_client.h"

#include <windows.h>

#include "sim/devsvc/pipe_message.h"

namespace devsvc {
namespace {
// Opens the control pipe, waiting for a free instance until the deadline.
HANDLE OpenControlPipe(unsigned timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    HANDLE pipe = CreateFileW(kControlPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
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
  HANDLE pipe = OpenControlPipe(timeoutMs);
  if (pipe == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD mode = PIPE_READMODE_MESSAGE;
  std::optional<std::string> answer;
  if (SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) &&
      WriteMessage(pipe, command.data(), command.size())) {
    answer = ReadMessage(pipe, kControlMessageLimit);
  }
  CloseHandle(pipe);
  return answer;
}
}  // namespace devsvc
