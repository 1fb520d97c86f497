// The 64-bit module as the loader and its callers see it, read from the built
// files with the parser of the XP check: its imports name only DLLs of the
// system folder (the runtimes are inside it), the same DLLs as the 32-bit
// module's; its exports are the 32-bit module's, name for name and ordinal for
// ordinal, so a caller that binds by ordinal finds the same function in both.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pe_imports.h"

namespace {
using vel::test::BesideThisProgram;
using vel::test::Export;
using vel::test::Import;

std::wstring Win32Module() {
  const char* path = std::getenv("VEL_WIN32_MODULE");
  return path != nullptr ? std::wstring(path, path + std::strlen(path)) : std::wstring();
}

std::set<std::string> ImportedDlls(const std::vector<Import>& imports) {
  std::set<std::string> dlls;
  for (const Import& i : imports) {
    std::string lower = i.dll;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    dlls.insert(lower);
  }
  return dlls;
}

bool InSystemFolder(const std::string& dll) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  const std::wstring path = std::wstring(folder, length) + L"\\" + std::wstring(dll.begin(), dll.end());
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(PeTables, The64BitModuleImportsOnlySystemDllsAsThe32BitOne) {
  std::string error;
  const auto imports = vel::test::ReadImports(BesideThisProgram(L"velcsp.dll"), &error);
  ASSERT_EQ(error, "");
  // Proof that the 64-bit table was read, entries of 8 bytes.
  EXPECT_TRUE(std::any_of(imports.begin(), imports.end(), [](const Import& i) {
    return _stricmp(i.dll.c_str(), "kernel32.dll") == 0 && i.function == "CreateNamedPipeW";
  }));
  const std::set<std::string> dlls = ImportedDlls(imports);
  for (const std::string& dll : dlls) EXPECT_TRUE(InSystemFolder(dll)) << dll;

  ASSERT_FALSE(Win32Module().empty()) << "VEL_WIN32_MODULE names the 32-bit velcsp.dll";
  const auto reference = vel::test::ReadImports(Win32Module(), &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(dlls, ImportedDlls(reference));
}

TEST(PeTables, The64BitModuleExportsThe32BitOnesNamesAndOrdinals) {
  ASSERT_FALSE(Win32Module().empty()) << "VEL_WIN32_MODULE names the 32-bit velcsp.dll";
  std::string error;
  auto exports = vel::test::ReadExports(BesideThisProgram(L"velcsp.dll"), &error);
  ASSERT_EQ(error, "");
  auto reference = vel::test::ReadExports(Win32Module(), &error);
  ASSERT_EQ(error, "");
  std::sort(exports.begin(), exports.end());
  std::sort(reference.begin(), reference.end());
  // The table was read: the fixed ordinals are there, and every one is named.
  EXPECT_TRUE(std::count(reference.begin(), reference.end(), Export{"CAPDUtoSM", 49}) == 1);
  EXPECT_TRUE(std::count(reference.begin(), reference.end(), Export{"CPAcquireContext", 100}) == 1);
  EXPECT_TRUE(std::none_of(reference.begin(), reference.end(),
                           [](const Export& e) { return e.name.empty(); }));
  EXPECT_EQ(exports, reference);
}
}  // namespace
