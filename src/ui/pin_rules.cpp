// The PIN field's capture rule, apart from the dialog so that it is the same
// wherever a PIN is typed.
#include "ui/pin_rules.h"

#include <cstring>

namespace vel {
bool CapturePinCharacter(char (&capture)[kPinCaptureSize], unsigned code) {
  const auto captured = static_cast<int>(strnlen(capture, kPinEntryMaxLength));
  if (captured >= kPinEntryMaxLength || !IsPinCharacter(code)) return false;
  capture[captured] = static_cast<char>(code);
  capture[captured + 1] = '\0';
  return true;
}
}  // namespace vel
