// A certificate's validity against the clock and the texts of its summary.
#include "tools/tokenmgr/cert_summary.h"

#include <gtest/gtest.h>

#include "tools/tokenmgr/texts.h"

namespace tokenmgr {
namespace {
TEST(CertSummary, DaysCountAcrossMonthsYearsAndLeapDays) {
  const struct {
    CivilTime time, now;
    int days;
  } cases[] = {
      {{2027, 1, 12, 10, 0}, {2027, 1, 2, 10, 0}, 10},
      {{2027, 1, 12, 9, 59}, {2027, 1, 2, 10, 0}, 9},  // not a whole tenth day
      {{2027, 3, 1, 0, 0}, {2027, 2, 28, 0, 0}, 1},
      {{2028, 3, 1, 0, 0}, {2028, 2, 28, 0, 0}, 2},  // 2028-02-29
      {{2027, 1, 1, 0, 0}, {2026, 12, 31, 23, 59}, 0},
      {{2026, 12, 31, 0, 0}, {2027, 1, 1, 0, 0}, -1},
      {{2026, 12, 31, 23, 59}, {2027, 1, 1, 0, 0}, -1},
      {{2100, 3, 1, 0, 0}, {2100, 2, 28, 0, 0}, 1},  // no leap day in 2100
  };
  for (const auto& c : cases)
    EXPECT_EQ(DaysUntil(c.time, c.now), c.days) << DateTimeText(c.time).c_str();
}

TEST(CertSummary, ValidityAndItsText) {
  const CivilTime from{2026, 1, 1, 0, 0};
  const CivilTime to{2027, 1, 31, 12, 0};
  const struct {
    CivilTime now;
    Validity validity;
    const wchar_t* text;
  } cases[] = {
      {{2025, 12, 31, 23, 59}, Validity::kNotYetValid, L"Not yet valid"},
      {{2026, 1, 1, 0, 0}, Validity::kValid, L"Valid"},
      {{2027, 1, 1, 12, 0}, Validity::kValid, L"Valid"},  // 30 days left
      {{2027, 1, 1, 12, 1}, Validity::kExpiresSoon, L"Expires in 29 days"},
      {{2027, 1, 29, 12, 0}, Validity::kExpiresSoon, L"Expires in 2 days"},
      {{2027, 1, 30, 12, 0}, Validity::kExpiresSoon, L"Expires tomorrow"},
      {{2027, 1, 31, 11, 59}, Validity::kExpiresSoon, L"Expires today"},
      {{2027, 1, 31, 12, 0}, Validity::kExpired, L"Expired"},
      {{2030, 6, 1, 0, 0}, Validity::kExpired, L"Expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(DateTimeText(c.now).c_str());
    EXPECT_EQ(JudgeValidity(from, to, c.now), c.validity);
    EXPECT_EQ(ValidityText(from, to, c.now), c.text);
  }
  SetLanguage(Language::kSimplifiedChinese);
  EXPECT_EQ(ValidityText(from, to, {2027, 1, 29, 12, 0}), L"2\x5929\x540E\x8FC7\x671F");
  SetLanguage(Language::kEnglish);
}

TEST(CertSummary, DatesThumbprintAndKeyPairs) {
  EXPECT_EQ(DateText({2027, 3, 5, 7, 9}), L"2027-03-05");
  EXPECT_EQ(DateTimeText({2027, 3, 5, 7, 9}), L"2027-03-05 07:09");
  std::array<std::uint8_t, 20> sha1{};
  for (std::size_t i = 0; i < sha1.size(); ++i) sha1[i] = static_cast<std::uint8_t>(i * 13 + 10);
  EXPECT_EQ(ThumbprintText(sha1), L"0A 17 24 31 3E 4B 58 65 72 7F 8C 99 A6 B3 C0 CD DA E7 F4 01");
  EXPECT_EQ(KeyPairText(false), L"Signature");
  EXPECT_EQ(KeyPairText(true), L"Exchange");
}
}  // namespace
}  // namespace tokenmgr
