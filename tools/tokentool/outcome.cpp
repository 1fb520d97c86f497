// Messages on stderr, one line each.
#include "tools/tokentool/outcome.h"

#include <cstdarg>
#include <cstdio>

namespace tokentool {
namespace {
// Formats printf-style messages and writes each to stderr as one flushed line. Fail, Warn and Note
// gather their variable arguments into a va_list, the form in which they can be handed on, and
// Fail returns its code so that callers can report and return in one statement.
void Print(const char* lead, const char* format, va_list arguments) {
  std::fprintf(stderr, "tokentool: %s", lead);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}
}  // namespace

int Fail(int code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Print("", format, arguments);
  va_end(arguments);
  return code;
}

void Warn(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Print("warning: ", format, arguments);
  va_end(arguments);
}

void Note(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Print("", format, arguments);
  va_end(arguments);
}
}  // namespace tokentool
