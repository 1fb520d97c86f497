// What the window shows of a token's PINs and what it offers, state by state.
#include "tools/tokenmgr/token_view.h"

#include <gtest/gtest.h>

#include "tools/tokenmgr/texts.h"

namespace tokenmgr {
namespace {
TEST(TokenView, PinStatesAndWhatIsOffered) {
  const struct {
    PinFacts facts;
    const wchar_t* user;
    const wchar_t* so;
    bool userChange, soChange, asksToReplace;
  } cases[] = {
      {{true, 10, 10, 10},
       L"Still the delivered PIN, please change it (10 of 10 tries left)",
       L"10 tries left",
       true,
       true,
       true},
      {{false, 6, 4, 6}, L"In use, 4 of 6 tries left", L"6 tries left", true, true, false},
      // The flags file could not be read: no limit to show.
      {{false, 0, 3, 9}, L"In use, 3 tries left", L"9 tries left", true, true, false},
      {{false, 10, kTriesUnknown, kTriesUnknown},
       L"In use, tries left unknown",
       L"tries left unknown",
       true,
       true,
       false},
      {{true, 10, 0, 10},
       L"Blocked after too many wrong tries. Please call your bank to unblock it.",
       L"10 tries left",
       false,
       true,
       false},
      {{false, 10, 2, 0}, L"In use, 2 of 10 tries left", L"Blocked", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(UserPinText(c.facts, L""), c.user);
    EXPECT_EQ(SoPinText(c.facts), c.so);
    EXPECT_EQ(UserChangeOffered(c.facts), c.userChange);
    EXPECT_EQ(SoChangeOffered(c.facts), c.soChange);
    EXPECT_EQ(AsksToReplaceDefaultPin(c.facts), c.asksToReplace);
  }
}

TEST(TokenView, BlockedPinNamesTheBanksContactWhenThereIsOne) {
  const PinFacts blocked{false, 10, 0, 10};
  EXPECT_EQ(UserPinText(blocked, L"95588"),
            L"Blocked after too many wrong tries. Please call 95588 to unblock it.");
  SetLanguage(Language::kTraditionalChinese);
  EXPECT_EQ(UserPinText(blocked, L"95588"),
            L"\x5DF2\x9396\x5B9A\xFF1A\x932F\x8AA4\x6B21\x6578\x904E\x591A\x3002\x8ACB\x81F4"
            L"\x96FB"
            L"95588"
            L"\x89E3\x9396\x3002");
  SetLanguage(Language::kEnglish);
}

TEST(TokenView, TokenCount) {
  EXPECT_EQ(TokenCountText(0), L"No token inserted. Please insert your token.");
  EXPECT_EQ(TokenCountText(1), L"1 token inserted");
  EXPECT_EQ(TokenCountText(3), L"3 tokens inserted");
}
}  // namespace
}  // namespace tokenmgr
