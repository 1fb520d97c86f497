// Reading and writing whole messages on message-mode pipes.
#include "sim/devsvc/pipe_message.h"

#include <algorithm>

namespace devsvc {
std::optional<std::string> ReadMessage(HANDLE pipe, std::size_t limit) {
  std::string message;
  char chunk[4096];
  for (;;) {
    DWORD read = 0;
    const BOOL complete = ReadFile(pipe, chunk, sizeof chunk, &read, nullptr);
    if (!complete && GetLastError() != ERROR_MORE_DATA) return std::nullopt;
    message.append(chunk, std::min<std::size_t>(read, limit + 1 - message.size()));
    if (complete) return message;
  }
}

bool WriteMessage(HANDLE pipe, const void* data, std::size_t length) {
  DWORD written = 0;
  return WriteFile(pipe, data, static_cast<DWORD>(length), &written, nullptr) &&
         written == length;
}
}  // namespace devsvc
