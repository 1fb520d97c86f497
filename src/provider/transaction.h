// Transaction text of the bank's signing format: recognising it in hashed data
// and taking out the display lines that the PIN dialog shows. The text is
// shown whole or refused; nothing of it is dropped or cut on the way.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/transaction_info.h"

namespace vel {
constexpr int kTransactionLines = 64;
constexpr int kTransactionLineChars = 255;  // without the terminating zero
constexpr int kItemFields = 4;
constexpr int kItemFieldChars = 255;
constexpr std::size_t kTransactionTextLimit = 16384;  // bytes converted at most

// Working storage of SplitTransactionItem: field k's text in slot k.
struct TransactionItem {
  char16_t Slots[kItemFields][kItemFieldChars + 1];
};

// The data read as narrow text (up to its first zero byte, within length)
// holds each of "SH", "SN", "IN" and "SI" once widened with the ANSI code page.
bool IsTransactionText(const std::uint8_t* data, std::size_t length);
// Fills info with the lines of the text (code page 936): 0, or 1 when there is
// no text or it does not convert. Lines beyond 64 are dropped, long ones cut.
int ExtractTransactionInfo(const std::uint8_t* data, std::size_t length, TransactionInfo* info);
// Splits one item (the text before a "|") into the fields of a zeroed record:
// 0, or 1 for an empty item. Fields beyond four are dropped, long ones cut.
int SplitTransactionItem(std::u16string_view item, TransactionItem* record);

enum class TransactionVerdict { Plain, Shown, Unshowable };
// The whole bytes of one hashing call. Plain: not transaction text (the four
// markers are not all in the narrow text, or it is not valid code page 936),
// hashed as plain data. Shown: info holds every line the text says (Count
// may be 0 when every item is a note). Unshowable: transaction text that
// cannot be shown whole (bytes after the zero that ends the text, text after
// the last "|", an item that is not four quoted fields, a control character,
// a line over 255 characters, more than 64 lines); info is left with Count 0.
// Without info, transaction text is Unshowable.
TransactionVerdict ParseTransactionText(const std::uint8_t* data, std::size_t length,
                                        TransactionInfo* info);
}  // namespace vel
