// What the window shows of a certificate: its validity judged against the
// clock, dates and the thumbprint as text. The decoding of the certificate
// itself is CryptoAPI's (cert_decode.h); this part needs no system.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace tokenmgr {
// A point in time, to the minute.
struct CivilTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;
  int minute = 0;
};

struct CertFacts {
  std::wstring subject;  // the whole name, as "CN=..., O=..."
  std::wstring issuer;
  std::wstring issuedTo;  // the subject's simple display name
  CivilTime notBefore;    // UTC
  CivilTime notAfter;     // UTC
  std::array<std::uint8_t, 20> sha1{};
};

enum class Validity { kValid, kExpiresSoon, kExpired, kNotYetValid };
// Within this many days of its end a certificate counts as expiring soon:
// time to ask the bank for a new one.
constexpr int kExpiresSoonDays = 30;

// Whole days from now until the time (negative once it has passed).
int DaysUntil(const CivilTime& time, const CivilTime& now);
// Times in UTC.
Validity JudgeValidity(const CivilTime& notBefore, const CivilTime& notAfter, const CivilTime& now);
// The state column: valid, expires in N days, tomorrow, today, expired, not yet valid.
std::wstring ValidityText(const CivilTime& notBefore, const CivilTime& notAfter,
                          const CivilTime& now);

// "2025-03-01" and "2025-03-01 14:05", in whatever zone the time is given.
std::wstring DateText(const CivilTime& time);
std::wstring DateTimeText(const CivilTime& time);
// Hexadecimal byte pairs in upper case, separated by spaces, as the system's
// certificate dialog shows them.
std::wstring ThumbprintText(const std::array<std::uint8_t, 20>& sha1);
std::wstring KeyPairText(bool exchange);
}  // namespace tokenmgr
