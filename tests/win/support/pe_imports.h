// The functions a 32-bit PE file imports by name, read from its import
// directory, and the check of such a list against a list of refused ones.
#pragma once
#include <string>
#include <vector>

namespace vel::test {
struct Import {
  std::string dll;       // as the file names it
  std::string function;  // empty for an import by ordinal
};

// Empty with error set when the file is missing or not a PE32 image.
std::vector<Import> ReadImports(const std::wstring& path, std::string* error);

// The imports that the refused list (lines "dll!function" or "dll!*"; '#'
// starts a comment) names, as "dll!function"; DLL names compare without case.
std::vector<std::string> RefusedImports(const std::vector<Import>& imports,
                                        const std::string& refusedList);
}  // namespace vel::test
