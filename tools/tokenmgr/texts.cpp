// Text lookup: from the program's string resources on Windows, from the same
// table compiled in on the host.
#include "tools/tokenmgr/texts.h"

#include <cstdarg>
#include <cwchar>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tokenmgr {
namespace {
// Looks up texts by a base number that is shifted by a fixed offset for the current language. On
// Windows the shifted number names a string resource of the executable, elsewhere an entry of a
// table built from texts.inc. The language is one variable shared by all lookups, without a lock,
// and stays English until SetLanguage runs; texts fetched before a change keep their old language.
constexpr int kTraditionalOffset = 1000;
constexpr int kEnglishOffset = 2000;
constexpr std::size_t kFormattedCapacity = 1024;
constexpr unsigned long kLocaleTraditionalTaiwan = 0x0404;
constexpr unsigned long kLocaleTraditionalHongKong = 0x0C04;
constexpr unsigned long kLocaleSimplifiedChina = 0x0804;

Language language = Language::kEnglish;

// Simplified Chinese sits at the base number itself: base 1101 is loaded as 1101, as 2101 for
// traditional Chinese and as 3101 for English.
int NumberInLanguage(int base) {
  switch (language) {
    case Language::kSimplifiedChinese:
      return base;
    case Language::kTraditionalChinese:
      return base + kTraditionalOffset;
    case Language::kEnglish:
      break;
  }
  return base + kEnglishOffset;
}

#if defined(_WIN32)
std::wstring Load(int number) {
  // Without a buffer, LoadStringW gives the resource's own text and length.
  const wchar_t* text = nullptr;
  const int length = LoadStringW(GetModuleHandleW(nullptr), static_cast<UINT>(number),
                                 reinterpret_cast<wchar_t*>(&text), 0);
  // Resource strings need not end in a null character, so the copy goes by the length.
  return length > 0 && text != nullptr ? std::wstring(text, static_cast<std::size_t>(length))
                                       : std::wstring();
}
#else
struct TableEntry {
  int number;
  const wchar_t* text;
};
// The empty wide literal in front makes each joined text wide, so plain literals can be passed.
#define MSG(base, simplified, traditional, english)                     \
  {base, L"" simplified}, {base + kTraditionalOffset, L"" traditional}, \
      {base + kEnglishOffset, L"" english},
constexpr TableEntry kTable[] = {
#include "tools/tokenmgr/texts.inc"
};
#undef MSG

std::wstring Load(int number) {
  for (const TableEntry& entry : kTable)
    if (entry.number == number) return entry.text;
  return std::wstring();
}
#endif
}  // namespace

Language LanguageForLocale(unsigned long localeId) {
  if (localeId == kLocaleTraditionalTaiwan || localeId == kLocaleTraditionalHongKong)
    return Language::kTraditionalChinese;
  if (localeId == kLocaleSimplifiedChina) return Language::kSimplifiedChinese;
  return Language::kEnglish;
}

void SetLanguage(Language chosen) { language = chosen; }

Language CurrentLanguage() { return language; }

std::wstring Text(int base) { return Load(NumberInLanguage(base)); }

std::wstring FormatText(int base, ...) {
  const std::wstring format = Text(base);
  wchar_t buffer[kFormattedCapacity];
  va_list arguments;
  va_start(arguments, base);
  const int length = std::vswprintf(buffer, kFormattedCapacity, format.c_str(), arguments);
  va_end(arguments);
  // A result that does not fit, terminator included, gives a negative length; the text is then
  // returned with its specifiers unfilled.
  return length < 0 ? format : std::wstring(buffer, static_cast<std::size_t>(length));
}
}  // namespace tokenmgr
