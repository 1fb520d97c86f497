// PINs typed at the console without echo, or taken line by line from standard
// input; never echoed, never logged, wiped when the holder ends.
#pragma once
#include "token/pin.h"

namespace tokentool {
class Pin {
 public:
  Pin() = default;
  ~Pin();
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  // Reads one PIN: from standard input when fromStdin, else from the console
  // with the prompt on stderr. False, with the reason on stderr, when no PIN of
  // 1 to 31 characters came.
  bool Read(const char* prompt, bool fromStdin);
  const char* Text() const { return text_; }
  int Length() const { return length_; }
  bool Equals(const Pin& other) const;

 private:
  char text_[vel::kPinFieldSize] = {};
  int length_ = 0;
};
}  // namespace tokentool
