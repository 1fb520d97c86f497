// Where the machine's settings of the module live: HKLM\SOFTWARE\Velcsp and
// the bank tool's App Paths key, written by the installer and the token tool
// in the 32-bit view (WOW6432Node on 64-bit Windows), so that one
// installation configures both builds. A module reads its own view first and,
// in the 64-bit build, the 32-bit view where its own lacks the key or value.
#pragma once
#include <windows.h>

namespace vel {
#if defined(_WIN64)
inline constexpr REGSAM kSettingViews[] = {0, KEY_WOW64_32KEY};
#else
inline constexpr REGSAM kSettingViews[] = {0};
#endif
// The view that the installer and the tool write (ignored by 32-bit Windows).
inline constexpr REGSAM kSettingWriteView = KEY_WOW64_32KEY;
}  // namespace vel
