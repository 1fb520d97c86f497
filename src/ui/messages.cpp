// Message lookup by base number in the language chosen at load, into the one
// shared text buffer: from the module's string resources on Windows, from the
// same table compiled in on the host.
#include "ui/messages.h"

#include <cstring>
#include <cwchar>

#if defined(_WIN32)
#include "platform/win32/module_instance.h"
#endif

namespace vel {
std::uint16_t UiLanguage = 1;

namespace {
constexpr int kTextCapacity = 256;
constexpr int kTraditionalOffset = 1000;
constexpr int kEnglishOffset = 2000;
wchar_t textBuffer[kTextCapacity];

int NumberInLanguage(int baseNumber) {
  switch (UiLanguage) {
    case 1:
      return baseNumber;
    case 2:
      return baseNumber + kTraditionalOffset;
    default:
      return baseNumber + kEnglishOffset;
  }
}

#if defined(_WIN32)
void LoadText(int number) {
  // The module's own instance, so that the text never comes from the host
  // executable's resources.
  LoadStringW(ModuleInstance(), static_cast<UINT>(number), textBuffer, kTextCapacity);
}
#else
struct TableEntry {
  int number;
  const wchar_t* text;
};
#define MSG(base, simplified, traditional, english)            \
  {base, L"" simplified}, {base + kTraditionalOffset, L"" traditional}, \
      {base + kEnglishOffset, L"" english},
constexpr TableEntry kTable[] = {
#include "ui/message_table.inc"
};
#undef MSG

void LoadText(int number) {
  for (const TableEntry& entry : kTable) {
    if (entry.number != number) continue;
    std::size_t length = std::wcslen(entry.text);
    if (length > kTextCapacity - 1) length = kTextCapacity - 1;
    std::wmemcpy(textBuffer, entry.text, length);
    return;
  }
}
#endif
}  // namespace

const wchar_t* LoadUiText(int baseNumber) {
  std::memset(textBuffer, 0, sizeof textBuffer);
  LoadText(NumberInLanguage(baseNumber));
  return textBuffer;
}
}  // namespace vel
