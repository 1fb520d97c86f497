// PIN entry: console echo switched off while typing, or unbuffered reads of
// standard input so that no copy of the PIN stays in a runtime buffer.
#include "tools/tokentool/pin_input.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "support/wipe.h"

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

bool Pin::Read(const char* prompt, bool fromStdin) {
  vel::SecureWipe(text_, sizeof text_);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool console = GetConsoleMode(input, &mode) != 0;
  if (!fromStdin && !console) {
    std::fprintf(stderr, "tokentool: standard input is not a console; use --pin-stdin\n");
    return false;
  }
  if (!fromStdin) {
    std::fprintf(stderr, "%s: ", prompt);
    std::fflush(stderr);
    SetConsoleMode(input, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT);
  }
  const bool fits = ReadLine(input, text_, sizeof text_, &length_);
  if (!fromStdin) {
    SetConsoleMode(input, mode);
    std::fprintf(stderr, "\n");
  }
  if (!fits) {
    vel::SecureWipe(text_, sizeof text_);
    length_ = 0;
    std::fprintf(stderr, "tokentool: the PIN is longer than %d characters\n", vel::kPinMaxLength);
    return false;
  }
  if (length_ == 0) {
    std::fprintf(stderr, "tokentool: no PIN was given (%s)\n", prompt);
    return false;
  }
  return true;
}

bool Pin::Equals(const Pin& other) const {
  return length_ == other.length_ && std::memcmp(text_, other.text_, length_) == 0;
}
}  // namespace tokentool
