// PINs typed at the console without echo, or taken line by line from standard
// input (also without echo when that is a console); never echoed, never
// logged, wiped when the holder ends.
#pragma once
#include "token/pin.h"

namespace tokentool {
// The user PINs the PIN dialog can take: a new user PIN outside these limits
// could never be typed there again.
constexpr int kNewUserPinMin = 6;
constexpr int kNewUserPinMax = 15;

class Pin {
 public:
  Pin() = default;
  ~Pin();
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  // Reads one PIN: a line of standard input when fromStdin, else from the
  // console. kExitOk, or the exit code with the reason on stderr when no PIN
  // of 1 to 31 characters came.
  int Read(const char* prompt, bool fromStdin);
  const char* Text() const { return text_; }
  int Length() const { return length_; }
  bool Equals(const Pin& other) const;

 private:
  char text_[vel::kPinFieldSize] = {};
  int length_ = 0;
};

// Reads the new PIN (twice at the console); a new user PIN must have
// kNewUserPinMin to kNewUserPinMax characters. kExitOk or the exit code.
int ReadNewPin(bool userPin, bool fromStdin, Pin* pin);
}  // namespace tokentool
