// PIN change rules and verdicts.
#include "tools/tokenmgr/pin_policy.h"

#include "card/status.h"
#include "tools/tokenmgr/texts.h"
#include "tools/tokenmgr/token_view.h"
#include "ui/pin_rules.h"

namespace tokenmgr {
namespace {
constexpr int kSuccess = 0;
constexpr int kTriesLeftCount = 0x000F;
constexpr int kLowestStatusWord = 0x6100;

bool Allowed(std::string_view pin) { return vel::PinLengthAllowed(static_cast<int>(pin.size())); }
}  // namespace

PinEntryProblem CheckPinEntry(std::string_view current, std::string_view fresh,
                              std::string_view again) {
  if (!Allowed(current)) return PinEntryProblem::kCurrentLength;
  if (!Allowed(fresh)) return PinEntryProblem::kNewLength;
  if (fresh != again) return PinEntryProblem::kMismatch;
  if (fresh == current) return PinEntryProblem::kSameAsCurrent;
  return PinEntryProblem::kNone;
}

std::wstring PinEntryProblemText(PinEntryProblem problem) {
  switch (problem) {
    case PinEntryProblem::kCurrentLength:
      return Text(kTextCurrentPinLength);
    case PinEntryProblem::kNewLength:
      return Text(kTextNewPinLength);
    case PinEntryProblem::kMismatch:
      return Text(kTextPinMismatch);
    case PinEntryProblem::kSameAsCurrent:
      return Text(kTextPinSame);
    case PinEntryProblem::kNone:
      break;
  }
  return std::wstring();
}

// 63Cx names the tries left and 6983 a blocked PIN; a module call that only
// says "failed" is judged by the count it cost. The count read after the
// change, when there is one, is the token's last word.
ChangeVerdict JudgeChange(int result, bool stillPresent, int triesBefore, int triesAfter) {
  if (result == kSuccess) return {ChangeOutcome::kChanged, 0, result};
  if (!stillPresent) return {ChangeOutcome::kRemoved, 0, result};
  const bool countGiven = (result & vel::kSwTriesLeftMask) == vel::kSwTriesLeftBase;
  const int givenCount = result & kTriesLeftCount;
  if (triesAfter == 0 || result == vel::kSwPinBlocked || (countGiven && givenCount == 0))
    return {ChangeOutcome::kBlocked, 0, result};
  const bool counted = triesAfter != kTriesUnknown;
  if (countGiven) return {ChangeOutcome::kWrongPin, counted ? triesAfter : givenCount, result};
  if (counted && triesBefore != kTriesUnknown && triesAfter < triesBefore)
    return {ChangeOutcome::kWrongPin, triesAfter, result};
  return {ChangeOutcome::kFailed, 0, result};
}

std::wstring ChangeVerdictText(const ChangeVerdict& verdict, const std::wstring& contact) {
  switch (verdict.outcome) {
    case ChangeOutcome::kChanged:
      return Text(kTextPinChanged);
    case ChangeOutcome::kWrongPin:
      return verdict.triesLeft == 1 ? Text(kTextWrongPinLastTry)
                                    : FormatText(kTextWrongPin, verdict.triesLeft);
    case ChangeOutcome::kBlocked:
      return contact.empty() ? Text(kTextBlockedMessage)
                             : FormatText(kTextBlockedMessageContact, contact.c_str());
    case ChangeOutcome::kRemoved:
      return Text(kTextRemovedDuringChange);
    case ChangeOutcome::kFailed:
      break;
  }
  // The module's own failures are negative (or its device results, below
  // 0x100); only a status word is worth showing.
  if (verdict.status < kLowestStatusWord) return Text(kTextChangeFailedPlain);
  return FormatText(kTextChangeFailed, verdict.status);
}
}  // namespace tokenmgr
