// The lines of a hash across the calls that put something into it: only the
// one call on a fresh hash gives lines, anything after takes them away for
// good, and a signature shows them only for the value they were taken with.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "provider/capi_values.h"
#include "provider/hash_lines.h"

namespace vel {
namespace {
using Value = std::vector<std::uint8_t>;
const Value kTaken = {1, 2, 3};

std::unique_ptr<TransactionInfo> OneLine() {
  auto info = std::make_unique<TransactionInfo>();
  *info = {};
  info->Lines[0][0] = u'A';
  info->Count = 1;
  return info;
}

// The hash after a first call that was (or was not) transaction text.
void FirstCall(HashObject& hash, HashLines verdict, int lineCount = 1) {
  ASSERT_TRUE(BeginHashing(hash));
  std::unique_ptr<TransactionInfo> lines = OneLine();
  lines->Count = lineCount;
  EndFreshHashing(hash, verdict, std::move(lines), kTaken);
}

struct Case {
  const char* name;
  HashLines first;     // the verdict on the first call
  int lineCount;
  bool moreAfter;      // a further call put something into the hash
  Value signedValue;   // the value at signing
  std::uint32_t error;
  bool shown;          // signed under lines
};

TEST(HashLinesTest, ASignatureShowsLinesOnlyForTheValueTheyWereTakenWith) {
  const Case cases[] = {
      {"lines, value unchanged", HashLines::Shown, 1, false, kTaken, 0, true},
      {"lines, another value", HashLines::Shown, 1, false, {9}, kNteBadHashState, false},
      {"lines, then more", HashLines::Shown, 1, true, kTaken, kNteBadHashState, false},
      {"only notes", HashLines::Shown, 0, false, kTaken, 0, false},
      {"only notes, then more", HashLines::Shown, 0, true, {9}, 0, false},
      {"unshowable", HashLines::Unshowable, 0, false, kTaken, kNteBadData, false},
      {"unshowable, then more", HashLines::Unshowable, 0, true, {9}, kNteBadHashState, false},
      {"plain", HashLines::Plain, 0, false, kTaken, 0, false},
      {"plain, then more", HashLines::Plain, 0, true, {9}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HashObject hash;
    FirstCall(hash, c.first, c.lineCount);
    if (c.moreAfter) {
      EXPECT_FALSE(BeginHashing(hash)) << "only a fresh hash takes lines";
    }
    std::unique_ptr<TransactionInfo> lines;
    EXPECT_EQ(LinesForSignature(hash, c.signedValue, &lines), c.error);
    EXPECT_EQ(lines != nullptr, c.shown);
    if (lines) {
      EXPECT_EQ(lines->Count, 1);
    }
    HashObject copy;
    CopyLines(hash, copy);
    std::unique_ptr<TransactionInfo> copied;
    EXPECT_EQ(LinesForSignature(copy, c.signedValue, &copied), c.error) << "a duplicate";
    EXPECT_EQ(copied != nullptr, c.shown);
  }
}

TEST(HashLinesTest, AFreshHashIsPlainUntilItsFirstCallEnds) {
  HashObject hash;
  std::unique_ptr<TransactionInfo> lines;
  EXPECT_EQ(LinesForSignature(hash, {}, &lines), 0u);
  EXPECT_EQ(lines, nullptr);
  ASSERT_TRUE(BeginHashing(hash));
  ASSERT_TRUE(BeginHashing(hash)) << "a call the software provider refused changes nothing";
  FirstCall(hash, HashLines::Shown);
  DropLines(hash);
  EXPECT_EQ(hash.Transaction, nullptr);
  EXPECT_EQ(hash.TransactionFlag, 0);
}
}  // namespace
}  // namespace vel
