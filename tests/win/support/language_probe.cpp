// Run under a given locale: ChooseUiLanguage must pick the expected language
// (the argument) and the prompt caption must come in it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "support/startup.h"
#include "ui/messages.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: win_language_probe <expected language 1-3>\n");
    return 2;
  }
  const int expected = std::atoi(argv[1]);
  const wchar_t* captions[] = {L"提示信息", L"提示資訊", L"Prompt"};
  if (expected < 1 || expected > 3) return 2;

  const std::uint32_t locale = vel::ChooseUiLanguage();
  const bool sameLocale = locale == GetSystemDefaultLCID();
  const bool rightLanguage = vel::UiLanguage == expected;
  const bool rightCaption = std::wcscmp(vel::LoadUiText(vel::kMsgPrompt), captions[expected - 1]) == 0;
  std::printf("locale %u gives language %u\n", static_cast<unsigned>(locale),
              static_cast<unsigned>(vel::UiLanguage));
  return sameLocale && rightLanguage && rightCaption ? 0 : 1;
}
