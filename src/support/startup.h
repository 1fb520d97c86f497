// The two settings module start fixes for the life of the process: the message
// language from the system default locale, and the log directory from the
// registry (support/log_folder.h; win32 only).
#pragma once
#include <cstdint>

namespace vel {
// Sets UiLanguage from the system default locale; returns the locale identifier read.
std::uint32_t ChooseUiLanguage();
// Fills LogDirectory as FindLogDirectory finds it, or leaves it empty; returns 0.
int ReadLogDirectory();
}  // namespace vel
