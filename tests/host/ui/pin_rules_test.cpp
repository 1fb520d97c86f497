// What the PIN field captures: printable ASCII up to 15 characters; any other
// character is refused as a 16th one is, and the capture stays as it was.
#include "ui/pin_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace vel {
namespace {
TEST(PinCapture, TakesPrintableAsciiAndRefusesEveryOtherCharacter) {
  const struct {
    unsigned code;
    bool taken;
  } cases[] =
      {
          {'0', true},     {'z', true},   {' ', true},   {'~', true},
          {0x100, false},  // low byte 0: would end the PIN early
          {0x141, false},  // low byte 'A': a different PIN would be sent
          {0x4E2D, false}, {0xE9, false}, {0x7F, false}, {0x1F, false},
          {'\r', false},   {'\t', false}, {0x03, false},
      };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    char capture[kPinCaptureSize] = "12";
    EXPECT_EQ(CapturePinCharacter(capture, c.code), c.taken);
    EXPECT_STREQ(capture, c.taken ? (std::string("12") + static_cast<char>(c.code)).c_str() : "12");
  }
}

TEST(PinCapture, StopsAtFifteenCharacters) {
  char capture[kPinCaptureSize] = {};
  for (int i = 0; i < kPinEntryMaxLength; ++i) EXPECT_TRUE(CapturePinCharacter(capture, 'a' + i));
  EXPECT_FALSE(CapturePinCharacter(capture, 'x'));
  EXPECT_STREQ(capture, "abcdefghijklmno");
}

TEST(PinPolicy, NewPinsKeepTheLengthsTheDialogTakes) {
  for (int length : {0, 5, 16, 31}) EXPECT_FALSE(PinLengthAllowed(length)) << length;
  for (int length : {6, 15}) EXPECT_TRUE(PinLengthAllowed(length)) << length;
}
}  // namespace
}  // namespace vel
