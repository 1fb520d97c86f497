// PIN entry: console echo switched off while typing, and unbuffered reads of
// standard input so that no copy of the PIN stays in a runtime buffer.
#include "tools/tokentool/pin_input.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "support/wipe.h"
#include "tools/tokentool/outcome.h"

namespace tokentool {
namespace {
// One line, byte by byte, without its CR LF; the overflow of a long line is
// read and dropped so the next line starts clean. False when it was too long.
bool ReadLine(HANDLE input, char* text, int capacity, int* length) {
  *length = 0;
  bool tooLong = false;
  char byte = 0;
  DWORD read = 0;
  while (ReadFile(input, &byte, 1, &read, nullptr) && read == 1 && byte != '\n') {
    if (byte == '\r') continue;
    if (*length < capacity - 1)
      text[(*length)++] = byte;
    else
      tooLong = true;
  }
  vel::SecureWipe(&byte, sizeof byte);
  text[*length] = 0;
  return !tooLong;
}
}  // namespace

Pin::~Pin() { vel::SecureWipe(text_, sizeof text_); }

int Pin::Read(const char* prompt, bool fromStdin) {
  vel::SecureWipe(text_, sizeof text_);
  length_ = 0;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool console = GetConsoleMode(input, &mode) != 0;
  if (!fromStdin && !console)
    return Fail(kExitUsage, "standard input is not a console; use --pin-stdin");
  if (console) {
    std::fprintf(stderr, "%s: ", prompt);
    std::fflush(stderr);
    SetConsoleMode(input, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT);
  }
  const bool fits = ReadLine(input, text_, sizeof text_, &length_);
  if (console) {
    SetConsoleMode(input, mode);
    std::fprintf(stderr, "\n");
  }
  if (!fits) {
    vel::SecureWipe(text_, sizeof text_);
    length_ = 0;
    return Fail(kExitFailure, "the PIN is longer than %d characters", vel::kPinMaxLength);
  }
  if (length_ == 0) return Fail(kExitFailure, "no PIN was given (%s)", prompt);
  return kExitOk;
}

bool Pin::Equals(const Pin& other) const {
  return length_ == other.length_ && std::memcmp(text_, other.text_, length_) == 0;
}

int ReadNewPin(bool userPin, bool fromStdin, Pin* pin) {
  if (const int status = pin->Read("new PIN", fromStdin); status != kExitOk) return status;
  if (userPin && (pin->Length() < kNewUserPinMin || pin->Length() > kNewUserPinMax))
    return Fail(kExitUsage, "a new user PIN has %d to %d characters", kNewUserPinMin,
                kNewUserPinMax);
  if (fromStdin) return kExitOk;
  Pin again;
  if (const int status = again.Read("new PIN again", false); status != kExitOk) return status;
  if (!again.Equals(*pin)) return Fail(kExitUsage, "the two new PINs differ");
  return kExitOk;
}
}  // namespace tokentool
