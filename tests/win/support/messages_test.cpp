// The string resources: every number of the table loads, through the module's
// own instance, as the text the table holds for it.
#include <gtest/gtest.h>

#include <string>

#include "ui/messages.h"

namespace {
struct Message {
  int base;
  const wchar_t* texts[3];
};
#define MSG(base, simplified, traditional, english) \
  {base, {L"" simplified, L"" traditional, L"" english}},
const Message kMessages[] = {
#include "ui/message_table.inc"
};
#undef MSG

TEST(StringResources, HoldTheTableInAllThreeLanguages) {
  for (const std::uint16_t language : std::initializer_list<std::uint16_t>{1, 2, 3}) {
    vel::UiLanguage = language;
    for (const Message& message : kMessages)
      EXPECT_EQ(std::wstring(vel::LoadUiText(message.base)), message.texts[language - 1])
          << "language " << language << " base " << message.base;
  }
  vel::UiLanguage = 1;
}
}  // namespace
