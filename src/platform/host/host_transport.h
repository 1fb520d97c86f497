// The in-process transport of the host and win test tiers: device requests go
// to whatever function the test binds (a device service, a recorder).
#pragma once
#include <cstdint>
#include <functional>

namespace vel::host {
using TransportFunction =
    std::function<bool(const std::uint8_t* request, int length, std::uint8_t* reply,
                        unsigned* replyLength)>;
// An empty function makes every exchange fail.
void SetTransport(TransportFunction transport);
}  // namespace vel::host
