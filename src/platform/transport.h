// Seam: one request message to the device service, one reply message back.
// win32: the module's named pipe; host: an in-process device service.
#pragma once
#include <cstdint>

namespace vel {
constexpr int kPipeBufferSize = 2048;

// Writes the request and reads one reply of at most kPipeBufferSize bytes into
// reply. True when both succeeded; replyLength gets the bytes read.
bool TransactDevicePipe(const std::uint8_t* request, int length, std::uint8_t* reply,
                        unsigned* replyLength);
}  // namespace vel
