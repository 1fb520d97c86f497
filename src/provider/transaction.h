// Transaction text of the bank's signing format: recognising it in hashed data
// and taking out the display lines that the PIN dialog shows. The text is
// shown whole or refused; nothing of it is dropped or cut on the way.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ui/transaction_info.h"

namespace vel {
constexpr int kTransactionLines = 64;
constexpr int kTransactionLineChars = 255;  // without the terminating zero

enum class TransactionVerdict { Plain, Shown, Unshowable };
// The whole bytes of one hashing call. Plain: not transaction text (the four
// markers are not all in the narrow text, it is not valid code page 936, or
// it holds no "|" at all), hashed as plain data. Shown: info holds every line
// the text says (Count may be 0 when every item is a note). Unshowable:
// transaction text that cannot be shown whole (bytes after the zero that
// ends the text, text after the last "|", an item that is not four quoted
// fields, a control character, a line over 255 characters, more than 64
// lines); info is left with Count 0. Without info, transaction text is
// Unshowable.
TransactionVerdict ParseTransactionText(const std::uint8_t* data, std::size_t length,
                                        TransactionInfo* info);
}  // namespace vel
