// Whole messages on a message-mode pipe, of any length.
#pragma once
#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

namespace devsvc {
// One message, however many reads it takes; nothing when the pipe broke. A
// message over limit bytes is read to its end but kept as limit + 1 bytes,
// enough for the reader to see that it is too long.
std::optional<std::string> ReadMessage(HANDLE pipe, std::size_t limit);
bool WriteMessage(HANDLE pipe, const void* data, std::size_t length);
}  // namespace devsvc
