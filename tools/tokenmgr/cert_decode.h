// A DER certificate's summary through crypt32, and the clock in the form the
// summary uses.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/tokenmgr/cert_summary.h"

namespace tokenmgr {
// Empty when the bytes are not an X.509 certificate.
std::optional<CertFacts> DecodeCertificate(const std::vector<std::uint8_t>& der);
CivilTime NowUtc();
// The time in the user's time zone, for display.
CivilTime LocalTime(const CivilTime& utc);
}  // namespace tokenmgr
