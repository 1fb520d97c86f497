// The manager's text table: the language chosen as the module chooses it,
// every text in all three languages, and formats that take the same
// arguments in each.
#include "tools/tokenmgr/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tokenmgr {
namespace {
struct Entry {
  int base;
  std::wstring texts[3];
};
#define MSG(base, simplified, traditional, english) \
  {base, {L"" simplified, L"" traditional, L"" english}},
const Entry kEntries[] = {
#include "tools/tokenmgr/texts.inc"
};
#undef MSG

// The conversions of a format in order: "d", "04X", "ls", ...
std::vector<std::wstring> Conversions(const std::wstring& format) {
  std::vector<std::wstring> conversions;
  for (std::size_t at = format.find(L'%'); at != std::wstring::npos;
       at = format.find(L'%', at + 1)) {
    const std::size_t end = format.find_first_of(L"dXs", at + 1);
    conversions.push_back(format.substr(at + 1, end - at));
    at = end;
  }
  return conversions;
}

class TextsTest : public testing::Test {
 protected:
  void TearDown() override { SetLanguage(Language::kEnglish); }
};

TEST_F(TextsTest, LanguageFollowsTheLocaleAsTheModuleChoosesIt) {
  const struct {
    unsigned long locale;
    Language language;
  } cases[] = {{0x0404, Language::kTraditionalChinese},
               {0x0C04, Language::kTraditionalChinese},
               {0x0804, Language::kSimplifiedChinese},
               {0x1004, Language::kEnglish},
               {0x1404, Language::kEnglish},
               {0x0409, Language::kEnglish},
               {0x0407, Language::kEnglish}};
  for (const auto& c : cases) EXPECT_EQ(LanguageForLocale(c.locale), c.language) << c.locale;
}

TEST_F(TextsTest, EveryTextIsThereInEachLanguageWithTheSameArguments) {
  const Language languages[] = {Language::kSimplifiedChinese, Language::kTraditionalChinese,
                                Language::kEnglish};
  for (const Entry& entry : kEntries) {
    SCOPED_TRACE(entry.base);
    const std::vector<std::wstring> english = Conversions(entry.texts[2]);
    for (const std::wstring& conversion : english)
      EXPECT_TRUE(conversion == L"d" || conversion == L"04X" || conversion == L"ls")
          << conversion.c_str();
    for (int i = 0; i < 3; ++i) {
      SetLanguage(languages[i]);
      EXPECT_FALSE(Text(entry.base).empty());
      EXPECT_EQ(Text(entry.base), entry.texts[i]);
      EXPECT_EQ(Conversions(entry.texts[i]), english);
    }
  }
}

TEST_F(TextsTest, FormatsTakeTheirArguments) {
  EXPECT_EQ(FormatText(kTextTriesOf, 3, 10), L"3 of 10 tries left");
  EXPECT_EQ(FormatText(kTextChangeFailed, 0x6A80),
            L"The PIN could not be changed (the token answered 6A80). Please try again; if "
            L"this happens again, call your bank.");
  SetLanguage(Language::kSimplifiedChinese);
  EXPECT_EQ(FormatText(kTextTokenLabel, L"1234ABCDEF"),
            L"USB Key\xFF1A"
            L"1234ABCDEF");
  EXPECT_EQ(Text(1199), L"");
}
}  // namespace
}  // namespace tokenmgr
