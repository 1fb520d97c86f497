/*
 * Converts in two passes of the system's converter: the first measures, the second fills a string
 * of that size. The result reaches out only when both succeed.
 */
#include "platform/codepage.h"

#include <windows.h>

#include <climits>

namespace vel {
bool WidenText(unsigned codePage, const char* text, std::size_t length, std::u16string* out,
               WidenMode mode) {
  out->clear();
  if (length == 0) return true;
  // The system call takes an int length, which the casts below rely on.
  if (length > INT_MAX) return false;
  const DWORD flags = mode == WidenMode::Strict ? MB_ERR_INVALID_CHARS : 0;
  const int count =
      MultiByteToWideChar(codePage, flags, text, static_cast<int>(length), nullptr, 0);
  if (count <= 0) return false;
  std::u16string wide(static_cast<std::size_t>(count), u'\0');
  if (MultiByteToWideChar(codePage, flags, text, static_cast<int>(length),
                          reinterpret_cast<wchar_t*>(wide.data()), count) != count)
    return false;
  *out = std::move(wide);
  return true;
}
}  // namespace vel
