#include "provider/transaction.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/codepage.h"

namespace vel {
namespace {
constexpr int kItemFields = 4;
constexpr char16_t kItemEnd = u'|';
constexpr char16_t kFieldEnd = u';';
constexpr char16_t kQuote = u'"';
constexpr char16_t kLineSeparator = u':';
constexpr std::u16string_view kHeaderCharacters = u"SHNI ";
constexpr std::u16string_view kShownItem = u"1";
constexpr std::u16string_view kNoteItem = u"0";

// The narrow text of the data: up to its first zero byte, never past length.
std::size_t NarrowLength(const std::uint8_t* data, std::size_t length) {
  const void* zero = std::memchr(data, 0, length);
  return zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data)
                         : length;
}

// The narrow text, widened leniently with the ANSI code page, holds the four
// markers.
bool HoldsMarkers(const std::uint8_t* text, std::size_t length) {
  std::u16string wide;
  if (!WidenText(kCodePageAnsi, reinterpret_cast<const char*>(text), length, &wide,
                 WidenMode::Replace))
    return false;
  for (const char16_t* marker : {u"SH", u"SN", u"IN", u"SI"})
    if (wide.find(marker) == std::u16string::npos) return false;
  return true;
}

// The header is never shown, so it may hold nothing but the markers' letters.
bool IsHeader(std::u16string_view item) {
  return !item.empty() && item.find_first_not_of(kHeaderCharacters) == std::u16string_view::npos;
}

// Characters that would move, hide or end a line instead of showing in it.
bool IsControlCharacter(char16_t c) { return c < 0x20 || c == 0x7F; }

// A field is its text in double quotes, nothing outside them.
bool ReadQuotedField(std::u16string_view field, std::u16string_view* text) {
  if (field.size() < 2 || field.front() != kQuote || field.back() != kQuote) return false;
  *text = field.substr(1, field.size() - 2);
  return std::none_of(text->begin(), text->end(), IsControlCharacter);
}

// Exactly four fields, each closed by its ";", and nothing after the last.
bool ReadItemFields(std::u16string_view item, std::u16string_view (&fields)[kItemFields]) {
  std::size_t start = 0;
  for (std::u16string_view& field : fields) {
    const std::size_t end = item.find(kFieldEnd, start);
    if (end == std::u16string_view::npos) return false;
    if (!ReadQuotedField(item.substr(start, end - start), &field)) return false;
    start = end + 1;
  }
  return start == item.size();
}

// Appends the line of an item marked 1; an item marked 0 is a note and shows
// nothing. False for an item that cannot be shown whole.
bool AddItemLine(std::u16string_view item, TransactionInfo* info) {
  std::u16string_view fields[kItemFields];
  if (!ReadItemFields(item, fields)) return false;
  if (fields[0] == kNoteItem) return true;
  if (fields[0] != kShownItem || info->Count >= kTransactionLines) return false;
  const std::u16string_view name = fields[1];
  const std::u16string_view value = fields[3];
  if (name.size() + 1 + value.size() > static_cast<std::size_t>(kTransactionLineChars))
    return false;
  char16_t* line = info->Lines[info->Count];
  line = std::copy(name.begin(), name.end(), line);
  *line++ = kLineSeparator;
  line = std::copy(value.begin(), value.end(), line);
  *line = u'\0';
  ++info->Count;
  return true;
}

// text := [header "|"] (item "|")*
bool ReadAllItems(std::u16string_view text, TransactionInfo* info) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find(kItemEnd, start);
    if (end == std::u16string_view::npos) return false;  // text after the last "|"
    const std::u16string_view item = text.substr(start, end - start);
    if (!(start == 0 && IsHeader(item)) && !AddItemLine(item, info)) return false;
    start = end + 1;
  }
  return true;
}
}  // namespace

TransactionVerdict ParseTransactionText(const std::uint8_t* data, std::size_t length,
                                        TransactionInfo* info) {
  if (info != nullptr) std::memset(info, 0, sizeof *info);
  if (data == nullptr) return TransactionVerdict::Plain;
  const std::size_t narrow = NarrowLength(data, length);
  if (!HoldsMarkers(data, narrow)) return TransactionVerdict::Plain;
  std::u16string text;
  if (!WidenText(kCodePageGbk, reinterpret_cast<const char*>(data), narrow, &text,
                 WidenMode::Strict))
    return TransactionVerdict::Plain;
  // Without a single "|" there is no item: a document that happens to hold
  // the four letter pairs, not the bank's format.
  if (text.find(kItemEnd) == std::u16string::npos) return TransactionVerdict::Plain;
  // One zero may end the text; bytes after it would be signed unseen.
  if (info == nullptr || length - narrow > 1) return TransactionVerdict::Unshowable;
  if (!ReadAllItems(text, info)) {
    std::memset(info, 0, sizeof *info);
    return TransactionVerdict::Unshowable;
  }
  return TransactionVerdict::Shown;
}
}  // namespace vel
