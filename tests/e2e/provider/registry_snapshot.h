// The registry tree under a key as text (subkeys, values and their data), to
// compare before and after a change that must leave it as it was.
#pragma once
#include <windows.h>

#include <string>

namespace vel::e2e {
constexpr wchar_t kProvidersKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";

// Empty when the key cannot be opened. view: 0 (the program's own),
// KEY_WOW64_32KEY or KEY_WOW64_64KEY.
std::wstring SnapshotRegistryTree(HKEY root, const std::wstring& path, REGSAM view = 0);
}  // namespace vel::e2e
