// Transaction text: which hashed data is transaction text, which text is shown
// and with which lines, and which is refused because it cannot be shown whole.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "provider/transaction.h"

namespace {
using vel::ParseTransactionText;
using vel::TransactionVerdict;

// It carries the four markers that make a text transaction text, and the bar that ends it. Spaces
// and order do not matter to the parser: in the case "SHSINSN|" the markers SI and IN even share a
// letter.
const std::string kHeader = "SH SN IN SI|";

// One item of four quoted fields, each closed by a semicolon, and its bar.
std::string Item(const std::string& mark, const std::string& name, const std::string& value,
                 const std::string& unused = "-") {
  // The last parameter lands in the third field, not the fourth: Item("1", "A", "B") gives
  // "1";"A";"-";"B";| and is shown as A:B.
  return "\"" + mark + "\";\"" + name + "\";\"" + unused + "\";\"" + value + "\";|";
}

// Builds the long texts: a note with a 50 character value is 69 bytes, so 400 of them make 27600
// bytes and push what follows well beyond 16384.
std::string Repeat(const std::string& part, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += part;
  return all;
}

struct Parsed {
  TransactionVerdict verdict;
  std::unique_ptr<TransactionInfo> info = std::make_unique<TransactionInfo>();
  std::vector<std::u16string> Lines() const {
    // Each counted row is read up to its zero, so the parser must have ended it. A negative count
    // is taken as no lines here, which is why the test compares Count on its own as well.
    return {info->Lines, info->Lines + (info->Count > 0 ? info->Count : 0)};
  }
};

// The bytes in a heap buffer of exactly their length, and a block that holds
// lines of an earlier text, as the hash's block may.
Parsed Parse(const std::string& text) {
  Parsed out;
  // The fill makes each character 0x4141, so an ending zero the parser forgot is not there by
  // luck. The count of 3 likewise has to be overwritten, even when nothing is shown.
  std::memset(out.info.get(), 0x41, sizeof *out.info);
  out.info->Count = 3;
  // With no spare room behind the text, a memory checker can report a read of even one byte past
  // its end.
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  out.verdict = ParseTransactionText(bytes.data(), bytes.size(), out.info.get());
  return out;
}

std::u16string Chars(std::size_t count, char16_t c) { return std::u16string(count, c); }

// Turns verdicts into words, so that a failed comparison prints "shown" and "plain" rather than
// raw values.
const char* Name(TransactionVerdict verdict) {
  switch (verdict) {
    case TransactionVerdict::Plain: return "plain";
    case TransactionVerdict::Shown: return "shown";
    default: return "unshowable";
  }
}

// For a plain or unshowable text the lines stay empty, and the test then demands a count of zero.
struct VerdictCase {
  const char* name;
  std::string text;
  TransactionVerdict verdict;
  std::vector<std::u16string> lines;  // of a shown text
};

// GoogleTest finds this overload by the type of its argument; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }

constexpr auto kPlain = TransactionVerdict::Plain;
constexpr auto kShown = TransactionVerdict::Shown;
constexpr auto kUnshowable = TransactionVerdict::Unshowable;

// The memo is marked "0", so it must be well formed but gives no line: three items, two lines.
const std::string kExample =
    kHeader + Item("1", "Payee", "Shop") + Item("0", "Memo", "x") + Item("1", "Amount", "100.00");
const std::vector<std::u16string> kExampleLines = {u"Payee:Shop", u"Amount:100.00"};

// Has to stay in step with NumberedItems: item i is named "N" plus i with the value "v", so the
// first line is N0:v.
std::vector<std::u16string> NumberedLines(int count) {
  std::vector<std::u16string> lines;
  for (int i = 0; i < count; ++i) {
    const std::string name = "N" + std::to_string(i);
    lines.push_back(std::u16string(name.begin(), name.end()) + u":v");
  }
  return lines;
}

std::string NumberedItems(int count) {
  std::string items;
  for (int i = 0; i < count; ++i) items += Item("1", "N" + std::to_string(i), "v");
  return items;
}

// The cases sit in pairs around the limits. A name of 100, the colon and a value of 154 make 255
// characters and fit; a value of 155 makes 256 and is refused. 64 lines are shown, 65 are not. One
// zero as the last byte is accepted, a second one or anything behind it is not. Texts with a zero
// inside are built with an explicit length, since a bare literal would end at that zero. The first
// member becomes part of the test's name, so it must be unique.
const VerdictCase kCases[] = {
    // What the text says is shown, every line whole.
    {"worked_example", kExample, kShown, kExampleLines},
    {"zero_as_last_byte", kExample + std::string(1, '\0'), kShown, kExampleLines},
    {"code_page_936", kHeader + Item("1", "\xca\xd5\xbf\xee\xc8\xcb", "A") +
                          Item("1", "\xbd\xf0\xb6\xee", "9.50"),
     kShown, {u"收款人:A", u"金额:9.50"}},
    {"header_alone", kHeader, kShown, {}},
    {"only_notes", kHeader + Item("0", "Memo", "x") + Item("0", "Ref", "y"), kShown, {}},
    {"markers_in_the_values_without_header", Item("1", "SHop", "SNIN SI"), kShown,
     {u"SHop:SNIN SI"}},
    {"header_of_overlapping_markers", "SHSINSN|" + Item("1", "A", "B"), kShown, {u"A:B"}},
    {"runs_of_spaces_kept", kHeader + Item("1", " Payee", "Shop" + std::string(60, ' ') + "Evil"),
     kShown, {u" Payee:Shop" + Chars(60, u' ') + u"Evil"}},
    {"third_field_never_shown", kHeader + Item("1", "A", "B", "unused text"), kShown, {u"A:B"}},
    {"quote_inside_a_field", kHeader + Item("1", "A\"B", "C"), kShown, {u"A\"B:C"}},
    {"empty_fields", kHeader + Item("1", "", "", ""), kShown, {u":"}},
    {"line_of_255_characters", kHeader + Item("1", std::string(100, 'a'), std::string(154, 'b')),
     kShown, {Chars(100, u'a') + u":" + Chars(154, u'b')}},
    {"64_lines", kHeader + NumberedItems(64), kShown, NumberedLines(64)},
    {"items_beyond_16384_bytes", kHeader + Repeat(Item("0", "Memo", std::string(50, 'm')), 400) +
                                     Item("1", "Late", "x"),
     kShown, {u"Late:x"}},
    // Transaction text that cannot be shown whole is refused, never cut.
    {"bytes_after_the_zero", kExample + std::string("\0x", 2), kUnshowable, {}},
    {"two_zeros_at_the_end", kExample + std::string(2, '\0'), kUnshowable, {}},
    {"item_after_the_zero", kExample + std::string(1, '\0') + Item("1", "Payee", "Other"),
     kUnshowable, {}},
    {"text_after_the_last_bar", kExample + "\"1\";\"C\";\"-\";\"D\";", kUnshowable, {}},
    {"empty_item", kHeader + Item("1", "A", "B") + "|" + Item("1", "C", "D"), kUnshowable, {}},
    {"no_semicolon_after_the_fourth_field", kHeader + "\"1\";\"Payee\";\"-\";\"Shop\"|",
     kUnshowable, {}},
    {"three_fields", kHeader + "\"1\";\"Payee\";\"Shop\";|", kUnshowable, {}},
    {"five_fields", kHeader + "\"1\";\"Payee\";\"-\";\"Shop\";\"Evil\";|", kUnshowable, {}},
    {"text_before_a_quote", kHeader + "\"1\";x\"Payee\";\"-\";\"Shop\";|", kUnshowable, {}},
    {"text_after_a_quote", kHeader + "\"1\";\"Payee\";\"-\";\"Shop\"Evil;|", kUnshowable, {}},
    {"space_outside_the_quotes", kHeader + "\"1\"; \"Payee\";\"-\";\"Shop\";|", kUnshowable, {}},
    {"field_without_quotes", kHeader + "1;\"Payee\";\"-\";\"Shop\";|", kUnshowable, {}},
    {"field_of_one_quote", kHeader + "\"1\";\";\"-\";\"Shop\";|", kUnshowable, {}},
    {"mark_10", kHeader + Item("10", "A", "B"), kUnshowable, {}},
    {"mark_01", kHeader + Item("01", "A", "B"), kUnshowable, {}},
    {"mark_empty", kHeader + Item("", "A", "B"), kUnshowable, {}},
    {"mark_2", kHeader + Item("2", "A", "B"), kUnshowable, {}},
    {"header_with_other_text", "SH SN IN SI memo|" + Item("1", "A", "B"), kUnshowable, {}},
    {"header_after_an_item", Item("1", "A", "B") + kHeader, kUnshowable, {}},
    {"tab_in_a_value", kHeader + Item("1", "Payee", "Shop\tEvil"), kUnshowable, {}},
    {"carriage_return_in_a_name", kHeader + Item("1", "Payee\r", "Shop"), kUnshowable, {}},
    {"escape_in_a_note", kHeader + Item("0", "Memo", "\x1b[2J"), kUnshowable, {}},
    {"delete_in_the_third_field", kHeader + Item("1", "A", "B", "\x7f"), kUnshowable, {}},
    {"malformed_note", kHeader + Item("1", "A", "B") + "\"0\";\"Memo\";|", kUnshowable, {}},
    {"line_of_256_characters",
     kHeader + Item("1", std::string(100, 'a'), std::string(155, 'b')), kUnshowable, {}},
    {"65_lines", kHeader + NumberedItems(65), kUnshowable, {}},
    {"junk_beyond_16384_bytes",
     kHeader + Repeat(Item("0", "Memo", std::string(50, 'm')), 400) + "Evil", kUnshowable, {}},
    // Data that is not transaction text is hashed as it is.
    {"three_markers", "SH SN IN|" + Item("1", "A", "B"), kPlain, {}},
    {"lower_case_markers", "sh sn in si|" + Item("1", "A", "B"), kPlain, {}},
    {"markers_after_the_zero", std::string("SH SN\0IN SI|", 12) + Item("1", "A", "B"), kPlain,
     {}},
    {"invalid_code_page_936", kHeader + "\xff\xff|", kPlain, {}},
    {"utf8_words_with_the_markers", "SHIP, SNOW, INFO, SIGN: 5 \xe2\x82\xac", kPlain, {}},
    // Without a single "|" there is no item: a document, not the bank's format.
    {"no_bar_at_all", "SH SN IN SI", kPlain, {}},
    {"ascii_words_with_the_markers", "SHIP SNOW INFO SIGN", kPlain, {}},
    {"ascii_words_then_a_zero_and_more", std::string("SHIP SNOW INFO SIGN\0more", 25), kPlain, {}},
    {"empty", "", kPlain, {}},
};

class TransactionVerdictTest : public ::testing::TestWithParam<VerdictCase> {};

// Each case starts from a block filled with old content, so what is checked is both what the
// parser wrote and what it cleared.
TEST_P(TransactionVerdictTest, ShowsEveryLineOrRefusesTheText) {
  const VerdictCase& c = GetParam();
  const Parsed parsed = Parse(c.text);
  EXPECT_EQ(Name(parsed.verdict), std::string(Name(c.verdict)));
  EXPECT_EQ(parsed.Lines(), c.lines);
  // Compared separately because Lines() would hide a negative count.
  ASSERT_EQ(parsed.info->Count, static_cast<int>(c.lines.size()));
  // Nothing of an earlier text stays in the block.
  if (c.lines.size() < vel::kTransactionLines) {
    // The row behind the last line must be ended at once, or the fill would still be there. For a
    // refused or plain text that is the first row. A full block has no such row, hence the
    // condition.
    EXPECT_EQ(parsed.info->Lines[c.lines.size()][0], u'\0');
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, TransactionVerdictTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VerdictCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so case
                           // names must keep to them.
                           return std::string(info.param.name);
                         });

TEST(TransactionTextTest, WithoutDataOrBlock) {
  TransactionInfo info{};
  // A null pointer counts as no data even with a length of 4, so nothing is read through it.
  EXPECT_EQ(ParseTransactionText(nullptr, 4, &info), kPlain);
  const std::vector<std::uint8_t> text(kExample.begin(), kExample.end());
  // Transaction text without a block to receive its lines cannot be shown, so it is refused. Plain
  // data needs no block, and its verdict stays the same without one.
  EXPECT_EQ(ParseTransactionText(text.data(), text.size(), nullptr), kUnshowable);
  const std::string plain = "plain data";
  EXPECT_EQ(ParseTransactionText(reinterpret_cast<const std::uint8_t*>(plain.data()),
                                 plain.size(), nullptr),
            kPlain);
}

// The cuts fall inside the header, inside quoted fields and between the two bytes of a character.
// With 11 bytes the bar is missing and the text is plain; with 12 the header is whole and shows
// zero lines.
TEST(TransactionTextTest, EveryCutOfTheTextIsReadWithinItsLength) {
  const std::string text =
      kHeader + Item("1", "\xca\xd5\xbf\xee\xc8\xcb", "Shop") + Item("1", "Amount", "100.00");
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const Parsed parsed = Parse(text.substr(0, cut));
    if (parsed.verdict == kShown) {
      // A cut at the end of an item is a valid shorter text, so fewer than two lines are fine, but
      // never more than the whole text has.
      EXPECT_LE(parsed.info->Count, 2) << cut;
    } else {
      // The count was set to 3 before the call, so zero here proves that a text not shown resets
      // it.
      EXPECT_EQ(parsed.info->Count, 0) << cut;
    }
  }
  // Guards the loop against passing with no text shown at all, since its checks accept either
  // outcome.
  EXPECT_EQ(Parse(text).verdict, kShown);
}
}  // namespace
