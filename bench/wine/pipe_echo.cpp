// bench_pipe_echo PIPE REPLY_BYTES: connects to the pipe as client in message
// mode and answers every message with REPLY_BYTES bytes until the pipe closes.
#include <windows.h>

#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const DWORD replySize = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  if (!WaitNamedPipeW(argv[1], 10000)) return 1;
  HANDLE pipe =
      CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  std::vector<char> request(2048);
  std::vector<char> reply(replySize, 0x5A);
  DWORD n = 0;
  while (ReadFile(pipe, request.data(), static_cast<DWORD>(request.size()), &n, nullptr) &&
         WriteFile(pipe, reply.data(), replySize, &n, nullptr)) {
  }
  CloseHandle(pipe);
  return 0;
}
