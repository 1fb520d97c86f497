// Builders and readers of device pipe messages for the service tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace simtest {
using Bytes = std::vector<std::uint8_t>;

// Lowest byte first: 0x0102 is appended as 02 01 00 00.
inline void AppendU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// The two-byte code that starts a request, low byte first; for code 3 it is the whole request.
inline Bytes Code(std::uint16_t code) {
  return {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8)};
}
// The name follows its length and has no terminating zero.
inline Bytes OpenRequest(const std::string& name) {
  Bytes request = Code(4);
  AppendU32(request, static_cast<std::uint32_t>(name.size()));
  request.insert(request.end(), name.begin(), name.end());
  return request;
}
// Handle at offset 2, length at 6, command from 10 on: a five-byte APDU makes a 15-byte request.
inline Bytes ApduRequest(std::uint32_t handle, const Bytes& apdu) {
  Bytes request = Code(5);
  AppendU32(request, handle);
  AppendU32(request, static_cast<std::uint32_t>(apdu.size()));
  request.insert(request.end(), apdu.begin(), apdu.end());
  return request;
}
// Close (6), reset (7) and information (8).
inline Bytes HandleRequest(std::uint16_t code, std::uint32_t handle) {
  Bytes request = Code(code);
  AppendU32(request, handle);
  return request;
}

inline std::uint16_t Result(const Bytes& reply) {
  return static_cast<std::uint16_t>(reply.at(0) | (reply.at(1) << 8));
}
// Starts at the highest byte and shifts down to the lowest, reversing AppendU32. A reply that ends
// too early throws std::out_of_range.
inline std::uint32_t U32At(const Bytes& reply, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | reply.at(offset + i);
  return value;
}
// The data of a reply to codes 5, 7 and 8.
inline Bytes ReplyData(const Bytes& reply) {
  // The length at offset 6 must not exceed the bytes present after offset 10.
  return Bytes(reply.begin() + 10, reply.begin() + 10 + U32At(reply, 6));
}

const Bytes kGetChallenge8 = {0x00, 0x84, 0x00, 0x00, 0x08};
}  // namespace simtest
