// Whole messages on a message-mode pipe, of any length.
#pragma once
#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

namespace devsvc {
// A GetTickCount64 value. kNoDeadline waits as long as it takes, on a handle
// for synchronous use; any other deadline needs a handle opened with
// FILE_FLAG_OVERLAPPED.
inline constexpr ULONGLONG kNoDeadline = ~0ull;

// One message, however many reads it takes; nothing when the pipe broke or
// the deadline passed. A message over limit bytes is read to its end but kept
// as limit + 1 bytes, enough for the reader to see that it is too long.
std::optional<std::string> ReadMessage(HANDLE pipe, std::size_t limit,
                                       ULONGLONG deadline = kNoDeadline);
bool WriteMessage(HANDLE pipe, const void* data, std::size_t length,
                  ULONGLONG deadline = kNoDeadline);
}  // namespace devsvc
