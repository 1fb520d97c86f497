// A command APDU taken apart, and the reply a command handler gives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {
constexpr std::uint8_t kClaProtectedBits = 0x0C;
constexpr std::uint8_t kClaProprietary = 0x80;

struct Command {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::vector<std::uint8_t> data;
  // The byte after the header of a 5-byte command (Lc 0 or Le), or a trailing
  // Le; the handler knows which. An Le of 0 asks for 256 bytes.
  std::optional<int> le;
  // Key reference of the session whose MAC the command carried; 0 when plain.
  int sessionKeyReference = 0;
};

struct Reply {
  std::vector<std::uint8_t> data;
  int sw = 0;
};

inline Reply Status(int sw) { return Reply{{}, sw}; }

// Header, then nothing, one P3 byte, Lc and data, or Lc, data and Le; nothing
// for any other length.
std::optional<Command> ParseCommand(const std::uint8_t* apdu, std::size_t length);
}  // namespace sim
