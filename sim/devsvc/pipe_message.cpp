// Reading and writing whole messages on message-mode pipes.
#include "sim/devsvc/pipe_message.h"

#include <algorithm>

namespace devsvc {
namespace {
DWORD Remaining(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
}

// One ReadFile or WriteFile, false with ERROR_MORE_DATA when a read got part
// of a message. Without a deadline the call blocks; with one the handle is an
// overlapped one, and the transfer is cancelled when the deadline passes.
bool Transfer(HANDLE pipe, bool write, void* buffer, DWORD length, DWORD* done,
              ULONGLONG deadline) {
  *done = 0;
  if (deadline == kNoDeadline) {
    return write ? WriteFile(pipe, buffer, length, done, nullptr)
                 : ReadFile(pipe, buffer, length, done, nullptr);
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  const BOOL started = write ? WriteFile(pipe, buffer, length, nullptr, &overlapped)
                             : ReadFile(pipe, buffer, length, nullptr, &overlapped);
  const DWORD error = started ? ERROR_SUCCESS : GetLastError();
  bool result = false;
  if (error == ERROR_IO_PENDING && WaitForSingleObject(event, Remaining(deadline)) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    GetOverlappedResult(pipe, &overlapped, done, TRUE);  // the cancel has ended
    SetLastError(ERROR_TIMEOUT);
  } else if (started || error == ERROR_IO_PENDING || error == ERROR_MORE_DATA) {
    result = GetOverlappedResult(pipe, &overlapped, done, FALSE) != FALSE;
  }
  const DWORD outcome = GetLastError();
  CloseHandle(event);
  SetLastError(outcome);
  return result;
}
}  // namespace

std::optional<std::string> ReadMessage(HANDLE pipe, std::size_t limit, ULONGLONG deadline) {
  std::string message;
  char chunk[4096];
  for (;;) {
    DWORD read = 0;
    const bool complete = Transfer(pipe, false, chunk, sizeof chunk, &read, deadline);
    if (!complete && GetLastError() != ERROR_MORE_DATA) return std::nullopt;
    message.append(chunk, std::min<std::size_t>(read, limit + 1 - message.size()));
    if (complete) return message;
  }
}

bool WriteMessage(HANDLE pipe, const void* data, std::size_t length, ULONGLONG deadline) {
  DWORD written = 0;
  return Transfer(pipe, true, const_cast<void*>(data), static_cast<DWORD>(length), &written,
                  deadline) &&
         written == length;
}
}  // namespace devsvc
