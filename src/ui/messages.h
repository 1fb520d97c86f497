// The three-language message table and the language chosen at load.
#pragma once
#include <cstdint>

namespace vel {
// 1 simplified Chinese, 2 traditional Chinese, 3 English.
extern std::uint16_t UiLanguage;

// The message of base number 1001-1017 in UiLanguage, in one shared buffer of
// 256 characters that the next lookup overwrites.
const wchar_t* LoadUiText(int baseNumber);

// Message numbers.
constexpr int kMsgPrompt = 1001;
constexpr int kMsgPinLocked = 1002;
constexpr int kMsgWrongPin = 1003;
constexpr int kMsgContainersFull = 1004;
constexpr int kMsgGenerating = 1006;
constexpr int kMsgVerifyPin = 1007;
constexpr int kMsgPinLength = 1009;
constexpr int kMsgSelectDevice = 1010;
constexpr int kMsgOk = 1011;
constexpr int kMsgCancel = 1012;
constexpr int kMsgPinTitle = 1013;
constexpr int kMsgTransactions = 1014;
constexpr int kMsgEnterPin = 1015;
constexpr int kMsgLineCount = 1016;  // a format with the number of lines
constexpr int kMsgOneLine = 1017;
}  // namespace vel
