// Module start's language choice and log-directory lookup.
#include "support/startup.h"

#include <windows.h>

#include "support/log_folder.h"
#include "ui/messages.h"

namespace vel {
namespace {
constexpr LCID kLocaleTraditionalTaiwan = 0x0404;
constexpr LCID kLocaleTraditionalHongKong = 0x0C04;
constexpr LCID kLocaleSimplifiedChina = 0x0804;
constexpr std::uint16_t kLanguageSimplified = 1;
constexpr std::uint16_t kLanguageTraditional = 2;
constexpr std::uint16_t kLanguageEnglish = 3;
}  // namespace

std::uint32_t ChooseUiLanguage() {
  const LCID locale = GetSystemDefaultLCID();
  if (locale == kLocaleTraditionalTaiwan || locale == kLocaleTraditionalHongKong)
    UiLanguage = kLanguageTraditional;
  else if (locale == kLocaleSimplifiedChina)
    UiLanguage = kLanguageSimplified;
  else
    UiLanguage = kLanguageEnglish;
  return locale;
}

int ReadLogDirectory() {
  FindLogDirectory(LogDirectory);
  return 0;
}
}  // namespace vel
