#include "provider/transaction.h"

#include <cstring>
#include <string>

#include "platform/codepage.h"

namespace vel {
namespace {
constexpr char16_t kItemEnd = u'|';
constexpr char16_t kFieldEnd = u';';
constexpr char16_t kQuote = u'"';

// The narrow text of the data: up to its first zero byte, never past length.
std::size_t NarrowLength(const std::uint8_t* data, std::size_t length) {
  const void* zero = std::memchr(data, 0, length);
  return zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data)
                         : length;
}

// A cut inside GBK text must not split a double-byte character: the length
// of whole characters within the first limit bytes.
std::size_t WholeGbkPrefix(const std::uint8_t* text, std::size_t length, std::size_t limit) {
  if (length <= limit) return length;
  std::size_t at = 0;
  while (at < limit) {
    const std::size_t width = text[at] >= 0x81 && text[at] <= 0xFE ? 2 : 1;
    if (at + width > limit) break;
    at += width;
  }
  return at;
}

// Copies at most capacity - 1 characters and a terminating zero.
void CopyCut(std::u16string_view text, char16_t* destination, std::size_t capacity) {
  const std::size_t count = text.size() < capacity - 1 ? text.size() : capacity - 1;
  if (count != 0) std::memcpy(destination, text.data(), count * sizeof(char16_t));
  destination[count] = u'\0';
}

// What lies between the field's first and last double quote.
std::u16string_view QuotedText(std::u16string_view field) {
  const std::size_t first = field.find(kQuote);
  const std::size_t last = field.rfind(kQuote);
  if (first == std::u16string_view::npos || last == first) return {};
  return field.substr(first + 1, last - first - 1);
}

void AppendLine(TransactionInfo* info, const TransactionItem& item) {
  if (info->Count >= kTransactionLines) return;
  std::u16string line(item.Slots[1]);
  line += u':';
  line += item.Slots[3];
  CopyCut(line, info->Lines[info->Count], kTransactionLineChars + 1);
  ++info->Count;
}
}  // namespace

bool IsTransactionText(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr) return false;
  // Recognition is lenient: text that then does not convert from code page
  // 936 fails the hashing instead of passing as plain data.
  std::u16string text;
  if (!WidenText(kCodePageAnsi, reinterpret_cast<const char*>(data), NarrowLength(data, length),
                 &text, WidenMode::Replace))
    return false;
  for (const char16_t* marker : {u"SH", u"SN", u"IN", u"SI"})
    if (text.find(marker) == std::u16string::npos) return false;
  return true;
}

int SplitTransactionItem(std::u16string_view item, TransactionItem* record) {
  if (item.empty()) return 1;
  // Each field ends at a ";"; the text after the last one is no field.
  std::size_t start = 0;
  for (int field = 0;; ++field) {
    const std::size_t end = item.find(kFieldEnd, field == 0 ? 0 : start + 1);
    if (end == std::u16string_view::npos) break;
    if (field < kItemFields)
      CopyCut(QuotedText(item.substr(start, end - start)), record->Slots[field],
              kItemFieldChars + 1);
    start = end;  // the next field begins with this ";"
  }
  return 0;
}

int ExtractTransactionInfo(const std::uint8_t* data, std::size_t length, TransactionInfo* info) {
  if (data == nullptr || info == nullptr) return 1;
  const std::size_t narrow = NarrowLength(data, length);
  if (narrow == 0) return 1;
  std::u16string text;
  if (!WidenText(kCodePageGbk, reinterpret_cast<const char*>(data),
                 WholeGbkPrefix(data, narrow, kTransactionTextLimit), &text))
    return 1;
  info->Count = 0;
  const std::u16string_view all(text);
  for (std::size_t start = 0;;) {
    const std::size_t end = all.find(kItemEnd, start);
    if (end == std::u16string_view::npos) break;
    TransactionItem item{};
    if (SplitTransactionItem(all.substr(start, end - start), &item) != 0) break;
    if (item.Slots[0][0] == u'1') AppendLine(info, item);
    start = end + 1;
  }
  return 0;
}
}  // namespace vel
