// The rules of a PIN change before the token is asked, and the judgement of
// its answer.
#include "tools/tokenmgr/pin_policy.h"

#include <gtest/gtest.h>

#include "tools/tokenmgr/token_view.h"

namespace tokenmgr {
namespace {
TEST(PinPolicy, EntriesAreCheckedBeforeTheTokenIsAsked) {
  const struct {
    const char* current;
    const char* fresh;
    const char* again;
    PinEntryProblem problem;
  } cases[] = {
      {"123456", "Abc12345", "Abc12345", PinEntryProblem::kNone},
      {"123456789012345", "654321", "654321", PinEntryProblem::kNone},
      {"12345", "Abc12345", "Abc12345", PinEntryProblem::kCurrentLength},
      {"", "Abc12345", "Abc12345", PinEntryProblem::kCurrentLength},
      {"123456", "Abc12", "Abc12", PinEntryProblem::kNewLength},
      {"123456", "Abc1234567890123", "Abc1234567890123", PinEntryProblem::kNewLength},
      {"123456", "Abc12345", "Abc12346", PinEntryProblem::kMismatch},
      {"123456", "Abc12345", "Abc1234", PinEntryProblem::kMismatch},
      {"123456", "123456", "123456", PinEntryProblem::kSameAsCurrent},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckPinEntry(c.current, c.fresh, c.again), c.problem)
        << c.current << " " << c.fresh << " " << c.again;
  EXPECT_EQ(PinEntryProblemText(PinEntryProblem::kMismatch),
            L"The two new PINs differ. Please type the new PIN twice alike.");
  EXPECT_EQ(PinEntryProblemText(PinEntryProblem::kNone), L"");
}

TEST(PinPolicy, ChangeVerdicts) {
  constexpr int kFailed = -1;
  const struct {
    int result;
    bool present;
    int before, after;
    ChangeOutcome outcome;
    int tries;
  } cases[] = {
      {0, true, 10, kTriesUnknown, ChangeOutcome::kChanged, 0},
      {0, false, 10, kTriesUnknown, ChangeOutcome::kChanged, 0},  // changed, then pulled
      {0x63C9, true, 10, 9, ChangeOutcome::kWrongPin, 9},
      {0x63C4, true, 5, kTriesUnknown, ChangeOutcome::kWrongPin, 4},
      {0x63C0, true, 1, kTriesUnknown, ChangeOutcome::kBlocked, 0},
      {0x6983, true, 1, 0, ChangeOutcome::kBlocked, 0},
      // The module says only that the verification failed: its count decides.
      {kFailed, true, 10, 9, ChangeOutcome::kWrongPin, 9},
      {kFailed, true, 1, 0, ChangeOutcome::kBlocked, 0},
      {kFailed, true, 10, 10, ChangeOutcome::kFailed, 0},
      {kFailed, true, kTriesUnknown, kTriesUnknown, ChangeOutcome::kFailed, 0},
      {kFailed, false, 10, kTriesUnknown, ChangeOutcome::kRemoved, 0},
      {0x63C9, false, 10, kTriesUnknown, ChangeOutcome::kRemoved, 0},
      {0x6A80, true, 10, 10, ChangeOutcome::kFailed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.result << " " << c.present);
    const ChangeVerdict verdict = JudgeChange(c.result, c.present, c.before, c.after);
    EXPECT_EQ(verdict.outcome, c.outcome);
    if (c.outcome == ChangeOutcome::kWrongPin) {
      EXPECT_EQ(verdict.triesLeft, c.tries);
    }
  }
}

TEST(PinPolicy, VerdictTexts) {
  const struct {
    ChangeVerdict verdict;
    const wchar_t* contact;
    const wchar_t* text;
  } cases[] = {
      {{ChangeOutcome::kChanged, 0, 0}, L"", L"The PIN has been changed."},
      {{ChangeOutcome::kWrongPin, 3, 0x63C3},
       L"",
       L"The current PIN is wrong. 3 tries are left before the PIN is blocked."},
      {{ChangeOutcome::kWrongPin, 1, 0x63C1},
       L"",
       L"The current PIN is wrong. One try is left: one more wrong PIN blocks it."},
      {{ChangeOutcome::kBlocked, 0, 0x6983},
       L"Orlo Bank, 95588",
       L"The PIN is blocked after too many wrong tries. The token cannot be used until your "
       L"bank unblocks it: please call Orlo Bank, 95588."},
      {{ChangeOutcome::kFailed, 0, 0x6A80},
       L"",
       L"The PIN could not be changed (the token answered 6A80). Please try again; if this "
       L"happens again, call your bank."},
      {{ChangeOutcome::kFailed, 0, -1},
       L"",
       L"The PIN could not be changed. Please try again; if this happens again, call your "
       L"bank."},
      {{ChangeOutcome::kFailed, 0, 6},
       L"",
       L"The PIN could not be changed. Please try again; if this happens again, call your "
       L"bank."},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangeVerdictText(c.verdict, c.contact), c.text);
}
}  // namespace
}  // namespace tokenmgr
