// Splits a command APDU into header, data and Le.
#include "sim/token/command.h"

namespace sim {
// Sorts an APDU by its total length: four bytes are a bare header, five add P3 as Le, and longer
// ones must agree with P3.
std::optional<Command> ParseCommand(const std::uint8_t* apdu, std::size_t length) {
  constexpr std::size_t kHeader = 4;
  if (length < kHeader) return std::nullopt;
  Command command;
  command.cla = apdu[0];
  command.ins = apdu[1];
  command.p1 = apdu[2];
  command.p2 = apdu[3];
  if (length == kHeader) return command;
  const std::size_t p3 = apdu[kHeader];
  if (length == kHeader + 1) {
    command.le = static_cast<int>(p3);
    return command;
  }
  // With P3 = 3 only totals of 8 and 9 pass, 9 having an Le.
  if (p3 == 0 || (length != kHeader + 1 + p3 && length != kHeader + 2 + p3)) return std::nullopt;
  command.data.assign(apdu + kHeader + 1, apdu + kHeader + 1 + p3);
  if (length == kHeader + 2 + p3) command.le = apdu[length - 1];
  return command;
}
}  // namespace sim
