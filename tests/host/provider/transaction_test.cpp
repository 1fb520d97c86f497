// Transaction text: recognition by the four markers, the display lines of the
// items, and the limits of the line block.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "provider/transaction.h"

namespace {
using vel::ExtractTransactionInfo;
using vel::IsTransactionText;
using vel::TransactionItem;

const std::uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// One item of four quoted fields, each closed by a semicolon, and the bar.
std::string Item(const std::string& show, const std::string& name, const std::string& value) {
  return "\"" + show + "\";\"" + name + "\";\"-\";\"" + value + "\";|";
}

struct Extracted {
  int result;
  std::unique_ptr<TransactionInfo> info = std::make_unique<TransactionInfo>();
};

Extracted Extract(const std::string& text) {
  Extracted out;
  *out.info = {};
  out.info->Count = -1;
  out.result = ExtractTransactionInfo(Bytes(text), text.size(), out.info.get());
  return out;
}

std::u16string Line(const Extracted& e, int i) { return e.info->Lines[i]; }

TEST(TransactionTextTest, RecognisesTheFourMarkersAnywhere) {
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {"SH SN IN SI|", true},
      {"SI..IN..SN..SH", true},
      {"SHSINSN", true},                         // overlapping: SH, SI, IN, NS, SN
      {"SH SN IN", false},                       // three markers
      {"sh sn in si", false},                    // case-sensitive
      {std::string("SH SN\0IN SI", 11), false},  // the text ends at the zero byte
      {"SH\xff SN IN SI", true},  // bytes of no character do not hide the markers
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsTransactionText(Bytes(c.text), c.text.size()), c.expected) << c.text;
  // Never read past the length, even without a zero byte.
  const std::string text = "SH SN IN SI";
  EXPECT_FALSE(IsTransactionText(Bytes(text), text.size() - 1));
  EXPECT_FALSE(IsTransactionText(nullptr, 4));
}

TEST(TransactionTextTest, WorkedExampleGivesItsTwoLines) {
  const std::string text = "SH SN IN SI|" + Item("1", "Payee", "Shop") + Item("0", "Memo", "x") +
                           Item("1", "Amount", "100.00");
  ASSERT_TRUE(IsTransactionText(Bytes(text), text.size()));
  const Extracted e = Extract(text);
  EXPECT_EQ(e.result, 0);
  ASSERT_EQ(e.info->Count, 2);
  EXPECT_EQ(Line(e, 0), u"Payee:Shop");
  EXPECT_EQ(Line(e, 1), u"Amount:100.00");
  EXPECT_EQ(Line(e, 2), u"");
}

TEST(TransactionTextTest, ConvertsFromCodePage936) {
  // 收款人 and 金额 in GBK.
  const std::string text = "SH SN IN SI|" + Item("1", "\xca\xd5\xbf\xee\xc8\xcb", "A") +
                           Item("1", "\xbd\xf0\xb6\xee", "9.50");
  const Extracted e = Extract(text);
  ASSERT_EQ(e.info->Count, 2);
  EXPECT_EQ(Line(e, 0), u"收款人:A");
  EXPECT_EQ(Line(e, 1), u"金额:9.50");
}

TEST(TransactionTextTest, ItemsAndTheirEnds) {
  const struct {
    std::string text;
    int result;
    int count;
    std::u16string first;
  } cases[] = {
      // The text after the last bar is no item; no bar at all gives no lines.
      {"SH SN IN SI|" + Item("1", "A", "B") + "\"1\";\"C\";\"-\";\"D\";", 0, 1, u"A:B"},
      {"SH SN IN SI", 0, 0, u""},
      // An empty item ends the text.
      {"SH SN IN SI|" + Item("1", "A", "B") + "|" + Item("1", "C", "D"), 0, 1, u"A:B"},
      // Without the semicolon after the fourth field slot 3 stays empty.
      {"SH SN IN SI|\"1\";\"Payee\";\"-\";\"Shop\"|", 0, 1, u"Payee:"},
      // Slot 0 must begin with 1.
      {"SH SN IN SI|" + Item("10", "A", "B") + Item("01", "C", "D"), 0, 1, u"A:B"},
      // No text, or text that is not GBK, fails.
      {"", 1, -1, u""},
      {"SH SN IN SI|\xff\xff|", 1, -1, u""},
  };
  for (const auto& c : cases) {
    const Extracted e = Extract(c.text);
    EXPECT_EQ(e.result, c.result) << c.text;
    EXPECT_EQ(e.info->Count, c.count) << c.text;
    if (c.count > 0) {
      EXPECT_EQ(Line(e, 0), c.first) << c.text;
    }
  }
  EXPECT_EQ(ExtractTransactionInfo(Bytes("SH SN IN SI|"), 12, nullptr), 1);
}

TEST(TransactionTextTest, ExcessLinesAreDroppedAndLongTextsCut) {
  std::string text = "SH SN IN SI|";
  for (int i = 0; i < 70; ++i) text += Item("1", "N" + std::to_string(i), "v");
  text += Item("1", std::string(300, 'a'), std::string(300, 'b'));
  const Extracted e = Extract(text);
  ASSERT_EQ(e.result, 0);
  ASSERT_EQ(e.info->Count, vel::kTransactionLines);
  EXPECT_EQ(Line(e, 63), u"N63:v");

  // A field of 300 characters is cut to 255 and the line to 255 as well.
  const Extracted longLine = Extract("SH SN IN SI|" + Item("1", std::string(300, 'a'), "b"));
  ASSERT_EQ(longLine.info->Count, 1);
  EXPECT_EQ(Line(longLine, 0), std::u16string(255, u'a'));
  const Extracted shortName = Extract("SH SN IN SI|" + Item("1", "n", std::string(300, 'b')));
  EXPECT_EQ(Line(shortName, 0), u"n:" + std::u16string(253, u'b'));
}

TEST(TransactionTextTest, OnlyTheFirst16384BytesAreConverted) {
  // A double-byte character across the cut is left out, not a failure.
  std::string text = "SH SN IN SI|" + Item("1", "A", "B");
  text += std::string(vel::kTransactionTextLimit - 1 - text.size(), 'x');
  text += "\xbd\xf0" + Item("1", "C", "D");
  ASSERT_EQ(text.size() > vel::kTransactionTextLimit, true);
  const Extracted e = Extract(text);
  EXPECT_EQ(e.result, 0);
  ASSERT_EQ(e.info->Count, 1);
  EXPECT_EQ(Line(e, 0), u"A:B");
}

TEST(TransactionItemTest, SplitsQuotedFieldsAtSemicolons) {
  const struct {
    std::u16string item;
    int result;
    std::u16string slots[4];
  } cases[] = {
      {u"\"1\";\"Payee\";\"-\";\"Shop\";", 0, {u"1", u"Payee", u"-", u"Shop"}},
      {u"", 1, {}},
      {u"SH SN IN SI", 0, {}},            // no semicolon, no field
      {u"1;\"x\";", 0, {u"", u"x"}},      // fewer than two quotes: empty
      {u"\"a\"b\";\"c\"", 0, {u"a\"b"}},  // first to last quote
      {u";;\"z\";", 0, {u"", u"", u"z"}},
      {u"\"1\";\"2\";\"3\";\"4\";\"5\";\"6\";",
       0,
       {u"1", u"2", u"3", u"4"}},  // extra fields dropped
  };
  for (const auto& c : cases) {
    TransactionItem record{};
    EXPECT_EQ(vel::SplitTransactionItem(c.item, &record), c.result);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(std::u16string(record.Slots[k]), c.slots[k]) << k;
  }
}
TEST(TransactionTextTest, EveryCutOfTheTextIsReadWithinItsLength) {
  const std::string text = "SH SN IN SI|" + Item("1", "\xca\xd5\xbf\xee\xc8\xcb", "Shop") +
                           Item("1", "Amount", "100.00");
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const std::vector<std::uint8_t> part(text.begin(), text.begin() + cut);
    auto info = std::make_unique<TransactionInfo>();
    IsTransactionText(part.data(), part.size());
    const int result = ExtractTransactionInfo(part.data(), part.size(), info.get());
    if (result == 0) {
      EXPECT_GE(info->Count, 0);
      EXPECT_LE(info->Count, 2) << cut;
    }
  }
}
}  // namespace
