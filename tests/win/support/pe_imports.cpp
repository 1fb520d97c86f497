/*
 * Reads the import and export tables of a PE file from its bytes on disk, without loading it as a
 * module. LoadPeFile takes the whole file into an Image and picks out the section table and two
 * directory addresses; ReadImports and ReadExports then walk the tables from there. Addresses
 * inside the tables are relative to the loaded image (RVAs), so each passes through RvaToOffset
 * before Image reads at it. A read that fails ends the walk with an error text and an empty list.
 * RefusedImports works on the finished import list alone.
 */
#include "pe_imports.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace vel::test {
namespace {
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
// Positions in the file's data directory array, used as indexes of PeFile::directories too.
constexpr int kExportDirectory = 0;
constexpr int kImportDirectory = 1;

class Image {
 public:
  explicit Image(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

  bool Read64(std::size_t at, std::uint64_t* value) const { return ReadAt(at, value, 8); }
  bool Read32(std::size_t at, std::uint32_t* value) const { return ReadAt(at, value, 4); }
  bool Read16(std::size_t at, std::uint16_t* value) const { return ReadAt(at, value, 2); }

  // A zero-terminated string at a file offset; false when it runs off the end.
  bool String(std::size_t at, std::string* out) const {
    if (at >= bytes_.size()) return false;
    const char* begin = bytes_.data() + at;
    // The search is limited to the bytes left in the file, so a string without its terminator is
    // refused and not read past the buffer.
    const char* end = static_cast<const char*>(std::memchr(begin, 0, bytes_.size() - at));
    if (end == nullptr) return false;
    out->assign(begin, end);
    return true;
  }

 private:
  bool ReadAt(std::size_t at, void* value, std::size_t size) const {
    // Written as a subtraction because at + size could wrap. In a file of 100 bytes, 4 bytes at 98
    // are refused, as 100 - 98 = 2. The value stays untouched on failure.
    if (at > bytes_.size() || bytes_.size() - at < size) return false;
    std::memcpy(value, bytes_.data() + at, size);  // little-endian, as the host
    return true;
  }
  std::vector<char> bytes_;
};

struct Section {
  std::uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

// Turns an address of the loaded image into a file offset through the section that holds it. With
// virtualAddress 0x1000 and rawOffset 0x400, RVA 0x1234 becomes 0x634. The offset is not compared
// with the file's length here; the Image reads do that.
bool RvaToOffset(const std::vector<Section>& sections, std::uint32_t rva, std::size_t* offset) {
  for (const auto& s : sections) {
    // Either size may be the larger: raw data is padded to the file alignment, while a section's
    // zero-filled tail is not stored.
    const std::uint32_t size = std::max(s.virtualSize, s.rawSize);
    if (rva >= s.virtualAddress && rva - s.virtualAddress < size) {
      *offset = s.rawOffset + (rva - s.virtualAddress);
      return true;
    }
  }
  return false;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A PE32 or PE32+ image with its section table and data directories.
struct PeFile {
  // Image has no default constructor; it starts over no bytes, so every read fails until
  // LoadPeFile replaces it.
  Image image{{}};
  std::vector<Section> sections;
  bool wide = false;  // PE32+: 64-bit lookup-table entries
  std::uint32_t directories[2] = {};  // export and import RVAs
};

bool LoadPeFile(const std::wstring& path, PeFile* pe, std::string* error) {
  std::FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) {
    *error = "cannot open the file";
    return false;
  }
  std::vector<char> bytes;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  std::fclose(file);
  pe->image = Image{std::move(bytes)};
  const Image& image = pe->image;
  std::uint32_t peOffset = 0, signature = 0;
  std::uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
  // The field at 0x3C gives the offset of the "PE\0\0" signature. After its 4 bytes comes a
  // 20-byte file header, holding the section count and the optional header's size, so the optional
  // header starts at 24 with its magic. The chain stops at the first failed read, so no later
  // offset rests on a value that was not read.
  if (!image.Read32(0x3C, &peOffset) || !image.Read32(peOffset, &signature) ||
      signature != 0x00004550u || !image.Read16(peOffset + 6, &sectionCount) ||
      !image.Read16(peOffset + 20, &optionalSize) || !image.Read16(peOffset + 24, &magic) ||
      (magic != kPe32Magic && magic != kPe32PlusMagic)) {
    *error = "not a PE32 or PE32+ image";
    return false;
  }
  pe->wide = magic == kPe32PlusMagic;
  const std::size_t optional = peOffset + 24;
  // PE32+ widens five fields from 4 to 8 bytes and drops one of 4, so its directories start 20 - 4
  // = 16 bytes later.
  const std::size_t directories = optional + (pe->wide ? 112 : 96);
  if (!image.Read32(directories + 8 * kExportDirectory, &pe->directories[kExportDirectory]) ||
      !image.Read32(directories + 8 * kImportDirectory, &pe->directories[kImportDirectory])) {
    *error = "no data directories";
    return false;
  }
  pe->sections.resize(sectionCount);
  for (std::size_t i = 0; i < pe->sections.size(); ++i) {
    // The table follows the optional header by its stated size, 40 bytes a section. With peOffset
    // 0x80 and optionalSize 0xE0, it starts at 0x98 + 0xE0 = 0x178 and the second section is at
    // 0x1A0.
    const std::size_t at = optional + optionalSize + 40 * i;
    Section& s = pe->sections[i];
    if (!image.Read32(at + 8, &s.virtualSize) || !image.Read32(at + 12, &s.virtualAddress) ||
        !image.Read32(at + 16, &s.rawSize) || !image.Read32(at + 20, &s.rawOffset)) {
      *error = "section table cut short";
      return false;
    }
  }
  return true;
}

// One lookup-table entry: 32 bits in PE32, 64 in PE32+, the top bit marking
// an import by ordinal.
bool ReadThunk(const PeFile& pe, std::size_t at, std::uint64_t* thunk, bool* byOrdinal) {
  if (pe.wide) {
    if (!pe.image.Read64(at, thunk)) return false;
    *byOrdinal = (*thunk >> 63) != 0;
    return true;
  }
  std::uint32_t narrow = 0;
  if (!pe.image.Read32(at, &narrow)) return false;
  *thunk = narrow;
  *byOrdinal = (narrow & 0x80000000u) != 0;
  return true;
}

// The imports named by one descriptor's lookup table.
bool ReadThunks(const PeFile& pe, const std::string& dll, std::uint32_t tableRva,
                std::vector<Import>* imports) {
  std::size_t at = 0;
  if (!RvaToOffset(pe.sections, tableRva, &at)) return false;
  // A zero entry ends the table; without one, the loop ends at the first read or address that
  // fails. Imports added before a failure stay in the list, and ReadImports drops them.
  for (;; at += pe.wide ? 8 : 4) {
    std::uint64_t thunk = 0;
    bool byOrdinal = false;
    if (!ReadThunk(pe, at, &thunk, &byOrdinal)) return false;
    if (thunk == 0) return true;
    Import entry{dll, {}};
    if (!byOrdinal) {
      // The entry is the RVA of a 2-byte hint followed by the name, hence the + 2. An import by
      // ordinal has no such record and keeps its function empty.
      std::size_t hintName = 0;
      if (!RvaToOffset(pe.sections, static_cast<std::uint32_t>(thunk), &hintName) ||
          !pe.image.String(hintName + 2, &entry.function)) {
        return false;
      }
    }
    imports->push_back(entry);
  }
}
}  // namespace

std::vector<Import> ReadImports(const std::wstring& path, std::string* error) {
  PeFile pe;
  if (!LoadPeFile(path, &pe, error)) return {};
  std::vector<Import> imports;
  const std::uint32_t importRva = pe.directories[kImportDirectory];
  std::size_t descriptor = 0;
  // A file without an import directory is no error: the list is empty and error stays as it was.
  // Success never clears error, so the caller passes it in empty.
  if (importRva == 0) return imports;
  if (!RvaToOffset(pe.sections, importRva, &descriptor)) {
    *error = "import directory outside the sections";
    return {};
  }
  for (;; descriptor += 20) {
    std::uint32_t lookupRva = 0, nameRva = 0, addressRva = 0;
    if (!pe.image.Read32(descriptor, &lookupRva) || !pe.image.Read32(descriptor + 12, &nameRva) ||
        !pe.image.Read32(descriptor + 16, &addressRva)) {
      *error = "import directory cut short";
      return {};
    }
    // A descriptor without a DLL name closes the directory.
    if (nameRva == 0) return imports;
    std::size_t nameAt = 0;
    std::string dll;
    // Some files have no separate lookup table. The address table then serves, since on disk it
    // holds the same entries until the loader overwrites them.
    if (!RvaToOffset(pe.sections, nameRva, &nameAt) || !pe.image.String(nameAt, &dll) ||
        !ReadThunks(pe, dll, lookupRva != 0 ? lookupRva : addressRva, &imports)) {
      *error = "bad import descriptor";
      return {};
    }
  }
}

std::vector<Export> ReadExports(const std::wstring& path, std::string* error) {
  PeFile pe;
  if (!LoadPeFile(path, &pe, error)) return {};
  std::size_t directory = 0;
  std::uint32_t base = 0, functionCount = 0, nameCount = 0, functionsRva = 0, namesRva = 0,
                ordinalsRva = 0;
  if (!RvaToOffset(pe.sections, pe.directories[kExportDirectory], &directory) ||
      !pe.image.Read32(directory + 16, &base) || !pe.image.Read32(directory + 20, &functionCount) ||
      !pe.image.Read32(directory + 24, &nameCount) ||
      !pe.image.Read32(directory + 28, &functionsRva) ||
      !pe.image.Read32(directory + 32, &namesRva) ||
      !pe.image.Read32(directory + 36, &ordinalsRva)) {
    *error = "no export directory";
    return {};
  }
  std::size_t functions = 0, names = 0, ordinals = 0;
  // A module that exports by ordinal alone may lack the name tables, so they are looked up only
  // when names are counted.
  if (!RvaToOffset(pe.sections, functionsRva, &functions) ||
      (nameCount != 0 && (!RvaToOffset(pe.sections, namesRva, &names) ||
                          !RvaToOffset(pe.sections, ordinalsRva, &ordinals)))) {
    *error = "export tables outside the sections";
    return {};
  }
  // Every ordinal with an address; the names that point at it.
  std::vector<Export> exports;
  std::vector<bool> named(functionCount, false);
  for (std::uint32_t i = 0; i < nameCount; ++i) {
    std::uint32_t nameRva = 0;
    std::uint16_t index = 0;
    std::size_t nameAt = 0;
    Export entry;
    // The name and ordinal tables run in parallel: entry i of the second is the index into the
    // address table for name i. The bound on index also protects named below.
    if (!pe.image.Read32(names + 4 * i, &nameRva) || !pe.image.Read16(ordinals + 2 * i, &index) ||
        index >= functionCount || !RvaToOffset(pe.sections, nameRva, &nameAt) ||
        !pe.image.String(nameAt, &entry.name)) {
      *error = "bad export name";
      return {};
    }
    // The stored index does not include the base: base 100 and index 3 give ordinal 103. Two names
    // with one index give two entries.
    entry.ordinal = base + index;
    named[index] = true;
    exports.push_back(entry);
  }
  for (std::uint32_t index = 0; index < functionCount; ++index) {
    std::uint32_t address = 0;
    if (!pe.image.Read32(functions + 4 * index, &address)) {
      *error = "export address table cut short";
      return {};
    }
    // A zero address is a gap in the ordinal range, not an export. Nameless exports come after all
    // named ones, so a caller that compares lists must sort them first.
    if (address != 0 && !named[index]) exports.push_back({{}, base + index});
  }
  return exports;
}

std::vector<std::string> RefusedImports(const std::vector<Import>& imports,
                                        const std::string& refusedList) {
  std::vector<std::string> refused;
  std::istringstream lines(refusedList);
  std::string line;
  std::vector<std::pair<std::string, std::string>> rules;
  while (std::getline(lines, line)) {
    const auto bang = line.find('!');
    // Only a '#' in the first column marks a comment; a line without '!' is no rule and is passed
    // over.
    if (line.empty() || line[0] == '#' || bang == std::string::npos) continue;
    rules.emplace_back(Lower(line.substr(0, bang)), line.substr(bang + 1));
  }
  for (const auto& import : imports) {
    const std::string dll = Lower(import.dll);
    for (const auto& [ruleDll, ruleFunction] : rules) {
      // Function names compare exactly, case included. An import by ordinal has an empty function,
      // so it takes a "*" rule, or a line ending at its '!', to match it.
      if (dll == ruleDll && (ruleFunction == "*" || ruleFunction == import.function)) {
        refused.push_back(import.dll + "!" + import.function);
        // Stops at the first match, so an import that two rules name is listed once.
        break;
      }
    }
  }
  return refused;
}

std::wstring BesideThisProgram(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  // The separator is kept. Were there none, npos + 1 would wrap to 0 and leave the bare name.
  return folder.substr(0, folder.find_last_of(L"\\/") + 1) + name;
}
}  // namespace vel::test
