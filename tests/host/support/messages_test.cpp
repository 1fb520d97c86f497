// The message table: the number chosen by language, empty numbers, and the
// one shared buffer.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "ui/messages.h"

namespace {
class MessagesTest : public ::testing::Test {
 protected:
  void TearDown() override { vel::UiLanguage = 1; }
};

struct TextCase {
  std::uint16_t language;
  int base;
  const wchar_t* expected;
};

TEST_F(MessagesTest, LooksUpTheNumberOfTheLanguage) {
  const TextCase cases[] = {
      {1, vel::kMsgPrompt, L"提示信息"},
      {2, vel::kMsgPrompt, L"提示資訊"},
      {3, vel::kMsgPrompt, L"Prompt"},
      {2, vel::kMsgPinTitle, L"OrloKavel"},
      {3, vel::kMsgPinTitle, L"Orlo USB Key"},
      {1, vel::kMsgEnterPin, L"请输入Kavel口令："},
      {2, vel::kMsgPinLength, L"敬告：OrloKavel口令必須為6-15個字元。"},
      // The carriage return ends the first line of the message box.
      {3, vel::kMsgWrongPin, L"Enter wrong orginal password. \rYou have %d chance(s) still."},
      // Any language value other than 1 and 2 is English.
      {7, vel::kMsgCancel, L"Cancel"},
      {0, vel::kMsgOk, L"OK"},
  };
  for (const TextCase& c : cases) {
    vel::UiLanguage = c.language;
    EXPECT_EQ(std::wstring(vel::LoadUiText(c.base)), c.expected)
        << "language " << c.language << " base " << c.base;
  }
}

TEST_F(MessagesTest, NumbersWithoutTextAreEmptyInEveryLanguage) {
  for (std::uint16_t language : {1, 2, 3}) {
    vel::UiLanguage = language;
    vel::LoadUiText(vel::kMsgContainersFull);
    EXPECT_EQ(std::wstring(vel::LoadUiText(1005)), L"") << "language " << language;
    EXPECT_EQ(std::wstring(vel::LoadUiText(1008)), L"") << "language " << language;
  }
}

TEST_F(MessagesTest, EveryLookupClearsAndReusesTheOneBuffer) {
  vel::UiLanguage = 3;
  const wchar_t* first = vel::LoadUiText(vel::kMsgContainersFull);
  const wchar_t* second = vel::LoadUiText(vel::kMsgOk);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::wstring(first), L"OK");
  // Nothing of the longer text survives behind the shorter one.
  for (int i = 2; i < 256; ++i) ASSERT_EQ(second[i], L'\0') << "at " << i;
}
}  // namespace
