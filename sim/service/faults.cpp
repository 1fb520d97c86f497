// Fault injection on replies: dropped, shortened, lying about their length,
// a flipped MAC bit, garbled, longer than the pipe carries, or late.
#include "sim/service/faults.h"

#include <chrono>
#include <thread>

#include "sim/service/wire_format.h"

namespace sim {
namespace {
// Turns a finished reply into a faulty one in two steps: FaultFits tells whether a fault can act
// on the reply, then ApplyFault carries it out. ApplyFault does not repeat that check, so a reply
// that does not fit could get the wrong byte flipped or a size that wraps below zero. One name
// table serves both directions between fault kinds and their text. Nothing here keeps state
// between calls.
constexpr std::uint32_t kWrongLength = wire::kMaxReplyData + 1;
constexpr std::size_t kOversizedReply = 2 * wire::kMessageLimit;
// A protected response ends in the token's MAC object: 8E 08 mac(8) SW1 SW2.
constexpr std::uint8_t kMacTag = 0x8E;
constexpr std::size_t kMacBytes = 8;
constexpr std::size_t kMacObjectSize = 2 + kMacBytes;
constexpr std::size_t kStatusSize = 2;

// A reply to an APDU that carries the token's whole response after its head.
bool HasResponse(std::uint16_t code, const std::vector<std::uint8_t>& reply) {
  // A bare head has no token bytes to change, and a length field that disagrees with the bytes
  // after the head does not count as a response.
  return code == wire::kApduDev && reply.size() > wire::kReplyHead &&
         wire::ReadU32(&reply[wire::kDataLengthOffset]) == reply.size() - wire::kReplyHead;
}

struct KindName {
  FaultKind kind;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {FaultKind::NoReply, "no-reply"},       {FaultKind::ShortReply, "short"},
    {FaultKind::WrongLength, "wrong-length"}, {FaultKind::CorruptMac, "corrupt-mac"},
    {FaultKind::Garbled, "garble"},         {FaultKind::Oversized, "oversized"},
    {FaultKind::Delay, "delay"},
};

bool HasLengthField(std::uint16_t code) {
  return code == wire::kListAllDev || code == wire::kApduDev || code == wire::kResetDev ||
         code == wire::kGetDevInfo;
}

// Offset of the first MAC byte inside the reply, or 0 when it has none.
std::size_t MacOffset(std::uint16_t code, const std::vector<std::uint8_t>& reply) {
  if (code != wire::kApduDev || reply.size() < wire::kReplyHead) return 0;
  const std::size_t responseLength = wire::ReadU32(&reply[wire::kDataLengthOffset]);
  // At least 12 bytes are needed: tag and length, 8 MAC bytes, status word. This also keeps the
  // subtraction below from wrapping.
  if (responseLength < kMacObjectSize + kStatusSize ||
      responseLength != reply.size() - wire::kReplyHead) {
    return 0;
  }
  // Counts back from the end: a 12-byte response in a 22-byte reply puts the object at 10 and the
  // MAC at 12, so 0 is free to mean none.
  const std::size_t object = reply.size() - kStatusSize - kMacObjectSize;
  if (reply[object] != kMacTag || reply[object + 1] != kMacBytes) return 0;
  return object + 2;
}
}  // namespace

std::optional<FaultKind> FaultKindNamed(const std::string& name) {
  for (const KindName& entry : kKindNames) {
    if (name == entry.name) return entry.kind;
  }
  return std::nullopt;
}

std::string DescribeFault(const Fault& fault) {
  std::string text;
  for (const KindName& entry : kKindNames) {
    if (entry.kind == fault.kind) text = entry.name;
  }
  if (fault.kind == FaultKind::Delay) {
    text += ' ';
    text += std::to_string(fault.delayMs);
  }
  return text;
}

bool FaultFits(const Fault& fault, std::uint16_t code, const std::vector<std::uint8_t>& reply) {
  switch (fault.kind) {
    case FaultKind::ShortReply:
      // Codes without a minimum yield 0, and ApplyFault's "one less" would wrap.
      return wire::SmallestAcceptedReply(code) > 0;
    case FaultKind::WrongLength:
      return HasLengthField(code) && reply.size() >= wire::kReplyHead;
    case FaultKind::CorruptMac:
      return MacOffset(code, reply) != 0;
    case FaultKind::Garbled:
      return HasResponse(code, reply);
    case FaultKind::NoReply:
    case FaultKind::Oversized:
    case FaultKind::Delay:
      return true;
  }
  return false;
}

std::optional<std::vector<std::uint8_t>> ApplyFault(const Fault& fault, std::uint16_t code,
                                                    std::vector<std::uint8_t> reply) {
  switch (fault.kind) {
    case FaultKind::NoReply:
      return std::nullopt;
    case FaultKind::ShortReply:
      // An APDU reply is cut to 6 bytes, one below its minimum of 7; an even shorter reply is
      // padded with zeros to that size.
      reply.resize(wire::SmallestAcceptedReply(code) - 1);
      break;
    case FaultKind::WrongLength:
      wire::PutU32(reply, code == wire::kListAllDev ? wire::kListLengthOffset
                                                    : wire::kDataLengthOffset,
                   kWrongLength);
      break;
    case FaultKind::CorruptMac:
      reply[MacOffset(code, reply)] ^= 0x01;
      break;
    case FaultKind::Garbled:
      // The head stays intact, so result and length still read correctly while a status word 90 00
      // becomes 6F FF.
      for (std::size_t i = wire::kReplyHead; i < reply.size(); ++i) reply[i] ^= 0xFF;
      break;
    case FaultKind::Oversized:
      reply.resize(kOversizedReply, 0);
      break;
    case FaultKind::Delay:
      std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
      break;
  }
  return reply;
}
}  // namespace sim
