// What an injected fault does to a reply.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/service/device_service.h"

namespace sim {
// The control pipe's names of the fault kinds: "no-reply", "short",
// "wrong-length", "corrupt-mac", "garble", "oversized", "delay".
std::optional<FaultKind> FaultKindNamed(const std::string& name);
// "corrupt-mac", "delay 20", ...: the fault as the control command names it.
std::string DescribeFault(const Fault& fault);

// True when the fault can act on this reply to a request with this code:
// a short reply needs a code whose replies the module measures, a wrong
// length needs a length field, a corrupt MAC needs a response ending in a MAC, a garbled
// reply needs a token response.
bool FaultFits(const Fault& fault, std::uint16_t code, const std::vector<std::uint8_t>& reply);
// The reply as the fault leaves it; nothing for NoReply. Delay sleeps here.
std::optional<std::vector<std::uint8_t>> ApplyFault(const Fault& fault, std::uint16_t code,
                                                    std::vector<std::uint8_t> reply);
}  // namespace sim
