// Masking and bounding of the APDU trace.
#include "sim/service/trace.h"

#include <algorithm>

namespace sim {
namespace {
constexpr std::size_t kHeaderSize = 4;         // CLA INS P1 P2
constexpr std::size_t kDataOffset = 5;         // after Lc
constexpr std::size_t kStatusSize = 2;
constexpr std::uint8_t kClaProtectedBits = 0x0C;
constexpr std::uint8_t kClaPlain = 0x00;
constexpr std::uint8_t kInsManageSecurityEnvironment = 0x22;
constexpr std::uint8_t kInsGetChallenge = 0x84;
// VERIFY (both forms), CHANGE REFERENCE DATA, RESET RETRY COUNTER.
constexpr std::uint8_t kPinInstructions[] = {0x20, 0x21, 0x24, 0x2C};
// MANAGE SECURITY ENVIRONMENT keeps its key reference object 95 01 KR.
constexpr std::size_t kKeyReferenceObject = 3;

bool IsPinCommand(std::uint8_t ins) {
  return std::find(std::begin(kPinInstructions), std::end(kPinInstructions), ins) !=
         std::end(kPinInstructions);
}

// Masks the command's data after its first keep bytes: the Lc bytes after
// Lc, or everything after Lc when the length does not match Lc (with or
// without a trailing Le).
void MaskCommandData(TraceEntry& entry, std::size_t keep) {
  const std::vector<std::uint8_t>& command = entry.command;
  if (command.size() <= kDataOffset) return;
  const std::size_t declared = kDataOffset + command[kDataOffset - 1];
  const bool consistent = command.size() == declared || command.size() == declared + 1;
  const std::size_t end = consistent ? declared : command.size();
  const std::size_t begin = std::min(end, kDataOffset + keep);
  entry.commandMaskBegin = begin;
  entry.commandMaskEnd = end;
}

void Blank(std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end) {
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
            bytes.begin() + static_cast<std::ptrdiff_t>(end), 0);
}

void AppendHex(std::string& text, const std::vector<std::uint8_t>& bytes, std::size_t maskBegin,
               std::size_t maskEnd) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i >= maskBegin && i < maskEnd) {
      text += "**";
    } else {
      text += kDigits[bytes[i] >> 4];
      text += kDigits[bytes[i] & 0x0F];
    }
  }
}
}  // namespace

TraceEntry MaskedTraceEntry(const std::string& device, const std::uint8_t* command,
                            std::size_t commandLength, const std::vector<std::uint8_t>& response) {
  TraceEntry entry{device, std::vector<std::uint8_t>(command, command + commandLength), response};
  if (commandLength < kHeaderSize) return entry;
  const std::uint8_t cla = command[0], ins = command[1];
  const bool isProtected = (cla & kClaProtectedBits) == kClaProtectedBits;
  if (isProtected || IsPinCommand(ins)) {
    MaskCommandData(entry, 0);
  } else if (ins == kInsManageSecurityEnvironment) {
    MaskCommandData(entry, kKeyReferenceObject);
  }
  if (isProtected || (cla == kClaPlain && ins == kInsGetChallenge)) {
    entry.responseMaskEnd = response.size() > kStatusSize ? response.size() - kStatusSize : 0;
  }
  // What is masked is not kept either.
  Blank(entry.command, entry.commandMaskBegin, entry.commandMaskEnd);
  Blank(entry.response, 0, entry.responseMaskEnd);
  return entry;
}

std::string TraceEntryText(const TraceEntry& entry) {
  std::string text = entry.device + " > ";
  AppendHex(text, entry.command, entry.commandMaskBegin, entry.commandMaskEnd);
  text += "\n" + entry.device + " < ";
  AppendHex(text, entry.response, 0, entry.responseMaskEnd);
  return text + "\n";
}

void TraceLog::Record(TraceEntry entry) {
  bytes_ += entry.command.size() + entry.response.size();
  entries_.push_back(std::move(entry));
  while (bytes_ > kByteLimit && !entries_.empty()) {
    bytes_ -= entries_.front().command.size() + entries_.front().response.size();
    entries_.pop_front();
    ++dropped_;
  }
}

void TraceLog::Clear() {
  entries_.clear();
  bytes_ = 0;
  dropped_ = 0;
}
}  // namespace sim
