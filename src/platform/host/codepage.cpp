#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>

namespace vel {
namespace {
constexpr char16_t kDefaultCharacter = u'?';
}  // namespace

bool WidenText(unsigned codePage, const char* text, std::size_t length, std::u16string* out,
               WidenMode mode) {
  out->clear();
  if (length == 0) return true;
  // The host stands in for a machine whose ANSI code page is GBK.
  (void)codePage;
  iconv_t converter = iconv_open("UTF-16LE", "GBK");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::u16string wide(length, u'\0');  // one UTF-16 unit per byte at most
  char* input = const_cast<char*>(text);
  std::size_t inputLeft = length;
  char* output = reinterpret_cast<char*>(wide.data());
  std::size_t outputLeft = wide.size() * sizeof(char16_t);
  bool converted = true;
  while (inputLeft != 0) {
    if (iconv(converter, &input, &inputLeft, &output, &outputLeft) != static_cast<std::size_t>(-1))
      continue;
    // A byte that starts no character: the default character in its place.
    if (mode == WidenMode::Strict || (errno != EILSEQ && errno != EINVAL) ||
        outputLeft < sizeof(char16_t)) {
      converted = false;
      break;
    }
    *reinterpret_cast<char16_t*>(output) = kDefaultCharacter;
    output += sizeof(char16_t);
    outputLeft -= sizeof(char16_t);
    ++input;
    --inputLeft;
  }
  iconv_close(converter);
  if (!converted) return false;
  wide.resize(wide.size() - outputLeft / sizeof(char16_t));
  *out = std::move(wide);
  return true;
}
}  // namespace vel
