// The rules of a PIN change as the manager keeps them, and the judgement of
// the token's answer, without a window.
#pragma once
#include <string>
#include <string_view>

namespace tokenmgr {
enum class PinEntryProblem {
  kNone,
  kCurrentLength,  // the current PIN is not one the PIN dialog could take
  kNewLength,      // outside 6 to 15 characters
  kMismatch,       // the two new PINs differ
  kSameAsCurrent,
};
// The fields hold printable ASCII only (ui/pin_rules.h captures nothing
// else); this checks what was typed into them before the token is asked.
PinEntryProblem CheckPinEntry(std::string_view current, std::string_view fresh,
                              std::string_view again);
// The message of a problem other than kNone.
std::wstring PinEntryProblemText(PinEntryProblem problem);

enum class ChangeOutcome {
  kChanged,
  kWrongPin,  // the current PIN was refused; tries are left
  kBlocked,
  kRemoved,  // the token left during the change
  kFailed,   // the token refused for another reason, or did not answer
};
struct ChangeVerdict {
  ChangeOutcome outcome;
  int triesLeft;  // kWrongPin: as the token counts them
  int status;     // kFailed: the change's status word (or the module's result)
};
// The change's result (0, a status word, or a failure of the module), whether
// the token was still listed afterwards, and its tries left before and after
// (kTriesUnknown when the token gave no count).
ChangeVerdict JudgeChange(int result, bool stillPresent, int triesBefore, int triesAfter);
// What the customer reads: changed, wrong with the tries left, blocked (with
// whom to call when contact is not empty), removed, or failed with the answer.
std::wstring ChangeVerdictText(const ChangeVerdict& verdict, const std::wstring& contact);
}  // namespace tokenmgr
