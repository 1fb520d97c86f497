// The device service's APDU trace: secrets are masked as entries are
// recorded, and the trace keeps only its newest entries within a bound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/service/device_service.h"

namespace sim {
// The entry as the trace keeps it: the data of PIN commands (VERIFY, CHANGE
// REFERENCE DATA, RESET RETRY COUNTER), the host random of MANAGE SECURITY
// ENVIRONMENT, the challenge, and the data of protected commands and their
// answers are masked; headers, lengths and status words stay.
TraceEntry MaskedTraceEntry(const std::string& device, const std::uint8_t* command,
                            std::size_t commandLength, const std::vector<std::uint8_t>& response);

// Two lines per entry, "NAME > HEX" and "NAME < HEX", a masked byte as "**".
std::string TraceEntryText(const TraceEntry& entry);

class TraceLog {
 public:
  // APDU bytes kept at most; the oldest entries go first.
  static constexpr std::size_t kByteLimit = 128 * 1024;

  void Record(TraceEntry entry);
  std::vector<TraceEntry> Entries() const { return {entries_.begin(), entries_.end()}; }
  // Entries dropped for the bound since the last Clear.
  std::size_t Dropped() const { return dropped_; }
  void Clear();

 private:
  std::deque<TraceEntry> entries_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};
}  // namespace sim
