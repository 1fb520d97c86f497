// The device pipe's wire format from the service's side: request codes,
// little-endian fields and the reply sizes the module accepts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::wire {
enum RequestCode : std::uint16_t {
  kInitialize = 1,
  kFinalize = 2,
  kListAllDev = 3,
  kOpenDev = 4,
  kApduDev = 5,
  kCloseDev = 6,
  kResetDev = 7,
  kGetDevInfo = 8,
};

constexpr std::size_t kMessageLimit = 2048;  // both directions
constexpr std::size_t kCodeSize = 2;
constexpr std::size_t kHandleRequestSize = 6;  // code, handle
constexpr std::size_t kOpenHead = 6;           // code, name length
constexpr std::size_t kApduHead = 10;          // code, handle, command length
constexpr std::size_t kReplyHead = 10;         // result, 4 bytes, length
// Request fields.
constexpr std::size_t kRequestHandleOffset = 2;  // codes 5 to 8
constexpr std::size_t kNameLengthOffset = 2;     // code 4
constexpr std::size_t kCommandLengthOffset = 6;  // code 5
// Reply fields.
constexpr std::size_t kListLengthOffset = 2;
constexpr std::size_t kDataLengthOffset = 6;   // replies to codes 5, 7, 8
constexpr std::size_t kHandleOffset = 2;
// The largest list or data a reply can carry.
constexpr std::size_t kMaxReplyData = kMessageLimit - kReplyHead;

inline std::uint16_t ReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutU16(std::vector<std::uint8_t>& out, std::size_t offset, std::uint16_t value) {
  out[offset] = static_cast<std::uint8_t>(value);
  out[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}
inline void PutU32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The smallest reply the module accepts for a request code; codes it does
// not examine accept any reply.
inline std::size_t SmallestAcceptedReply(std::uint16_t code) {
  switch (code) {
    case kListAllDev:
    case kOpenDev:
      return 3;
    case kCloseDev:
      return 6;
    case kApduDev:
    case kResetDev:
    case kGetDevInfo:
      return 7;
    default:
      return 0;
  }
}
}  // namespace sim::wire
