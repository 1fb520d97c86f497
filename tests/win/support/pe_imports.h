// The functions a PE file (PE32 or PE32+) imports, read from its import
// directory, the check of such a list against a list of refused ones, and
// the names and ordinals it exports.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vel::test {
struct Import {
  std::string dll;       // as the file names it
  std::string function;  // empty for an import by ordinal
};

// Empty with error set when the file is missing or not a PE32 or PE32+ image.
std::vector<Import> ReadImports(const std::wstring& path, std::string* error);

struct Export {
  std::string name;  // empty for an export by ordinal alone
  std::uint32_t ordinal = 0;
  bool operator<(const Export& other) const {
    return ordinal != other.ordinal ? ordinal < other.ordinal : name < other.name;
  }
  bool operator==(const Export& other) const = default;
};

// Every exported name with its ordinal, and the ordinals without a name.
// Empty with error set as ReadImports.
std::vector<Export> ReadExports(const std::wstring& path, std::string* error);

// The imports that the refused list (lines "dll!function" or "dll!*"; '#'
// starts a comment) names, as "dll!function"; DLL names compare without case.
std::vector<std::string> RefusedImports(const std::vector<Import>& imports,
                                        const std::string& refusedList);

// The path of a file in the folder of the running test program.
std::wstring BesideThisProgram(const wchar_t* name);
}  // namespace vel::test
