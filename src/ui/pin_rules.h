// The characters and lengths a PIN may have: what the PIN dialog captures,
// and the lengths every new user PIN must keep so that it can be typed there.
#pragma once

namespace vel {
constexpr int kPinEntryMinLength = 6;
constexpr int kPinEntryMaxLength = 15;
// The dialog's capture buffer: at most kPinEntryMaxLength characters and a
// terminator.
constexpr int kPinCaptureSize = 17;

// Printable ASCII only: every other character would reach the token as a
// different byte than the one typed.
constexpr bool IsPinCharacter(unsigned code) { return code >= 0x20 && code <= 0x7E; }

constexpr bool PinLengthAllowed(int length) {
  return length >= kPinEntryMinLength && length <= kPinEntryMaxLength;
}

// Appends the typed character to the terminated capture when it is a PIN
// character and the capture holds fewer than kPinEntryMaxLength; false when it
// is refused and the capture is unchanged.
bool CapturePinCharacter(char (&capture)[kPinCaptureSize], unsigned code);
}  // namespace vel
