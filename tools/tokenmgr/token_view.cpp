// Token states into the texts of the window.
#include "tools/tokenmgr/token_view.h"

#include "tools/tokenmgr/texts.h"

namespace tokenmgr {
// Turns PIN facts and token counts into the window's texts and decides which PIN changes are
// offered. Zero tries means blocked, and the PIN texts test for it before they come here; 255 or a
// negative count reads as unknown.
std::wstring TriesText(int tries, int retryLimit) {
  if (tries == kTriesUnknown || tries < 0) return Text(kTextTriesUnknown);
  // With a limit of 10, a count of 8 is shown against the limit; a count of 12 would contradict it
  // and is shown alone.
  if (retryLimit > 0 && tries <= retryLimit) return FormatText(kTextTriesOf, tries, retryLimit);
  return FormatText(kTextTries, tries);
}

std::wstring UserPinText(const PinFacts& facts, const std::wstring& contact) {
  if (facts.userTries == 0)
    return contact.empty() ? Text(kTextPinBlocked)
                           : FormatText(kTextPinBlockedContact, contact.c_str());
  const std::wstring tries = TriesText(facts.userTries, facts.retryLimit);
  return FormatText(facts.defaultPin ? kTextPinDefault : kTextPinInUse, tries.c_str());
}

std::wstring SoPinText(const PinFacts& facts) {
  if (facts.soTries == 0) return Text(kTextBlocked);
  // The retry limit of the flags file is the user PIN's.
  return TriesText(facts.soTries, 0);
}

// An unknown count, 255, still offers the change.
bool UserChangeOffered(const PinFacts& facts) { return facts.userTries != 0; }

bool SoChangeOffered(const PinFacts& facts) { return facts.soTries != 0; }

bool AsksToReplaceDefaultPin(const PinFacts& facts) {
  return facts.defaultPin && UserChangeOffered(facts);
}

std::wstring TokenCountText(int count) {
  if (count <= 0) return Text(kTextNoToken);
  if (count == 1) return Text(kTextOneToken);
  return FormatText(kTextTokenCount, count);
}
}  // namespace tokenmgr
