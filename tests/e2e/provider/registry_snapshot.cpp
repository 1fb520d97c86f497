/*
 * A recursive walk gathers one line per value and per subkey, and the entry point sorts and joins
 * them, so two snapshots compare as plain strings whatever order the registry enumerates in.
 */
#include "tests/e2e/provider/registry_snapshot.h"

#include <algorithm>
#include <vector>

namespace vel::e2e {
namespace {
std::wstring Hex(const BYTE* data, DWORD size) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring out;
  for (DWORD i = 0; i < size; ++i) {
    // High half first, so the byte 0x1F becomes "1F".
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

void Walk(HKEY key, const std::wstring& path, REGSAM view, std::vector<std::wstring>* lines) {
  wchar_t name[512];
  BYTE data[4096];
  for (DWORD i = 0;; ++i) {
    // Reset on each pass, because the call replaces both sizes with the lengths it returned.
    DWORD nameLength = 512, dataSize = sizeof data, type = 0;
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &dataSize) != ERROR_SUCCESS)
      break;
    // A REG_DWORD (type 4) named A holding 1 under key P gives "P [A] 4 01000000", its bytes in
    // memory order.
    lines->push_back(path + L" [" + name + L"] " + std::to_wstring(type) + L" " +
                     Hex(data, dataSize));
  }
  for (DWORD i = 0;; ++i) {
    DWORD nameLength = 512;
    if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    const std::wstring child = path + L"\\" + name;
    // Recorded before the open, so a subkey that refuses access still shows by name.
    lines->push_back(child);
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ | view, &sub) == ERROR_SUCCESS) {
      Walk(sub, child, view, lines);
      RegCloseKey(sub);
    }
  }
}
}  // namespace

std::wstring SnapshotRegistryTree(HKEY root, const std::wstring& path, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return L"";
  std::vector<std::wstring> lines;
  Walk(key, path, view, &lines);
  RegCloseKey(key);
  std::sort(lines.begin(), lines.end());
  std::wstring text;
  for (const std::wstring& line : lines) text += line + L"\n";
  return text;
}
}  // namespace vel::e2e
