// Certificate validity and the texts of its summary.
#include "tools/tokenmgr/cert_summary.h"

#include <cwchar>

#include "tools/tokenmgr/texts.h"

namespace tokenmgr {
namespace {
// Judges a validity period against a time the caller passes in, and words dates, states and
// thumbprints. Comparisons go through MinutesOf, which puts a CivilTime on one line of minutes, so
// month lengths and leap years matter in DaysFromCivil alone. ValidityText asks JudgeValidity for
// the state and DaysUntil for the number.
constexpr long long kMinutesPerDay = 24 * 60;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long DaysFromCivil(int year, int month, int day) {
  // Years are counted from March, so the leap day is the last day of its year.
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const long long yearOfEra = year - era * 400;
  // 1 March gives day 0; 29 February gives (153 * 11 + 2) / 5 + 28 = 365.
  const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

long long MinutesOf(const CivilTime& time) {
  return DaysFromCivil(time.year, time.month, time.day) * kMinutesPerDay + time.hour * 60LL +
         time.minute;
}

// Rounds down where plain division rounds toward zero: one minute past gives -1 day, not 0.
long long FloorDivide(long long value, long long divisor) {
  return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}
}  // namespace

int DaysUntil(const CivilTime& time, const CivilTime& now) {
  return static_cast<int>(FloorDivide(MinutesOf(time) - MinutesOf(now), kMinutesPerDay));
}

Validity JudgeValidity(const CivilTime& notBefore, const CivilTime& notAfter,
                       const CivilTime& now) {
  if (MinutesOf(now) < MinutesOf(notBefore)) return Validity::kNotYetValid;
  if (MinutesOf(now) >= MinutesOf(notAfter)) return Validity::kExpired;
  // Expiry is ruled out above, so the count is 0 or more. With 29 days and 23 hours left it is 29,
  // expiring soon; with exactly 30 days the certificate is still plainly valid.
  if (DaysUntil(notAfter, now) < kExpiresSoonDays) return Validity::kExpiresSoon;
  return Validity::kValid;
}

std::wstring ValidityText(const CivilTime& notBefore, const CivilTime& notAfter,
                          const CivilTime& now) {
  switch (JudgeValidity(notBefore, notAfter, now)) {
    case Validity::kNotYetValid:
      return Text(kTextCertNotYetValid);
    case Validity::kExpired:
      return Text(kTextCertExpired);
    case Validity::kExpiresSoon: {
      const int days = DaysUntil(notAfter, now);
      if (days == 0) return Text(kTextCertExpiresToday);
      if (days == 1) return Text(kTextCertExpiresTomorrow);
      return FormatText(kTextCertExpiresIn, days);
    }
    case Validity::kValid:
      break;
  }
  return Text(kTextCertValid);
}

std::wstring DateText(const CivilTime& time) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%04d-%02d-%02d", time.year, time.month, time.day);
  return text;
}

std::wstring DateTimeText(const CivilTime& time) {
  wchar_t text[24];
  std::swprintf(text, 24, L"%04d-%02d-%02d %02d:%02d", time.year, time.month, time.day, time.hour,
                time.minute);
  return text;
}

std::wstring ThumbprintText(const std::array<std::uint8_t, 20>& sha1) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring text;
  for (const std::uint8_t byte : sha1) {
    // The space goes before each byte but the first, so 20 bytes give 59 characters.
    if (!text.empty()) text += L' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

std::wstring KeyPairText(bool exchange) { return Text(exchange ? kTextExchange : kTextSignature); }
}  // namespace tokenmgr
