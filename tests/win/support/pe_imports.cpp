/*
 * Loads a whole PE32 file into memory and follows its headers to the section table and the import
 * descriptors, collecting a DLL and function name for each import. Addresses in the import data
 * are relative to the loaded image, so each is mapped through the sections to a file offset before
 * it is read, and reads are checked against the file size. Any failure discards what was collected
 * and returns an empty list with the error set. Success leaves the error string untouched, so
 * callers pass it in empty. A separate step matches such a list against text rules.
 */
#include "pe_imports.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace vel::test {
namespace {
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr int kImportDirectory = 1;

class Image {
 public:
  explicit Image(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

  bool Read32(std::size_t at, std::uint32_t* value) const { return ReadAt(at, value, 4); }
  bool Read16(std::size_t at, std::uint16_t* value) const { return ReadAt(at, value, 2); }

  // A zero-terminated string at a file offset; false when it runs off the end.
  bool String(std::size_t at, std::string* out) const {
    if (at >= bytes_.size()) return false;
    const char* begin = bytes_.data() + at;
    // The search is limited to the bytes left in the file, so a string without its terminator is
    // refused rather than read past the end.
    const char* end = static_cast<const char*>(std::memchr(begin, 0, bytes_.size() - at));
    if (end == nullptr) return false;
    out->assign(begin, end);
    return true;
  }

 private:
  bool ReadAt(std::size_t at, void* value, std::size_t size) const {
    // Compares by subtraction because at + size could wrap. With 100 bytes and at 98, only 2 are
    // left, so a 4-byte read fails.
    if (at > bytes_.size() || bytes_.size() - at < size) return false;
    std::memcpy(value, bytes_.data() + at, size);  // little-endian, as the host
    return true;
  }
  std::vector<char> bytes_;
};

struct Section {
  std::uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

// Example: a section at virtual address 0x1000 with raw offset 0x400 maps rva 0x1234 to 0x400 +
// 0x234 = 0x634. The first section that contains the address wins.
bool RvaToOffset(const std::vector<Section>& sections, std::uint32_t rva, std::size_t* offset) {
  for (const auto& s : sections) {
    // Raw data is padded to the file alignment and can be longer than the virtual size, so the
    // larger of the two sets the range.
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

// The imports named by one descriptor's lookup table.
bool ReadThunks(const Image& image, const std::vector<Section>& sections, const std::string& dll,
                std::uint32_t tableRva, std::vector<Import>* imports) {
  std::size_t at = 0;
  if (!RvaToOffset(sections, tableRva, &at)) return false;
  // Entries are 4 bytes in PE32 and a zero entry ends the table. A table that runs off the file
  // before its zero is an error, not a shorter list.
  for (;; at += 4) {
    std::uint32_t thunk = 0;
    if (!image.Read32(at, &thunk)) return false;
    if (thunk == 0) return true;
    Import entry{dll, {}};
    // A set top bit marks an import by ordinal, which has no name, so function stays empty.
    // Otherwise the entry is the address of a 2-byte hint followed by the name, hence the + 2.
    if ((thunk & 0x80000000u) == 0) {
      std::size_t hintName = 0;
      if (!RvaToOffset(sections, thunk, &hintName) ||
          !image.String(hintName + 2, &entry.function)) {
        return false;
      }
    }
    imports->push_back(entry);
  }
}
}  // namespace

std::vector<Import> ReadImports(const std::wstring& path, std::string* error) {
  // Binary mode matters: text mode would change line-end bytes and stop at a 0x1A byte.
  std::FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) {
    *error = "cannot open the file";
    return {};
  }
  std::vector<char> bytes;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  std::fclose(file);
  const Image image{std::move(bytes)};
  std::uint32_t peOffset = 0, signature = 0;
  std::uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
  // The field at 0x3C gives the offset of the PE signature. The checks run left to right, so later
  // reads use peOffset only after it was read and the signature matched.
  if (!image.Read32(0x3C, &peOffset) || !image.Read32(peOffset, &signature) ||
      signature != 0x00004550u || !image.Read16(peOffset + 6, &sectionCount) ||
      !image.Read16(peOffset + 20, &optionalSize) || !image.Read16(peOffset + 24, &magic) ||
      magic != kPe32Magic) {
    *error = "not a PE32 image";
    return {};
  }
  const std::size_t optional = peOffset + 24;
  std::uint32_t importRva = 0;
  // In PE32 the data directories start 96 bytes into the optional header, 8 bytes each, so the
  // import entry is at 96 + 8 = 104.
  if (!image.Read32(optional + 96 + 8 * kImportDirectory, &importRva)) {
    *error = "no data directories";
    return {};
  }
  std::vector<Section> sections(sectionCount);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // The section table follows the optional header, whose size comes from the file. With a size
    // of 224, the third 40-byte entry starts at 224 + 80 = 304 from the optional header.
    const std::size_t at = optional + optionalSize + 40 * i;
    Section& s = sections[i];
    if (!image.Read32(at + 8, &s.virtualSize) || !image.Read32(at + 12, &s.virtualAddress) ||
        !image.Read32(at + 16, &s.rawSize) || !image.Read32(at + 20, &s.rawOffset)) {
      *error = "section table cut short";
      return {};
    }
  }

  std::vector<Import> imports;
  std::size_t descriptor = 0;
  // An image without an import directory is valid: the list is empty and no error is set.
  if (importRva == 0) return imports;
  if (!RvaToOffset(sections, importRva, &descriptor)) {
    *error = "import directory outside the sections";
    return {};
  }
  for (;; descriptor += 20) {
    std::uint32_t lookupRva = 0, nameRva = 0, addressRva = 0;
    if (!image.Read32(descriptor, &lookupRva) || !image.Read32(descriptor + 12, &nameRva) ||
        !image.Read32(descriptor + 16, &addressRva)) {
      *error = "import directory cut short";
      return {};
    }
    // A descriptor without a DLL name ends the 20-byte entries and is the normal way out of this
    // loop.
    if (nameRva == 0) return imports;
    std::size_t nameAt = 0;
    std::string dll;
    // The lookup table is preferred because the address table may already hold bound addresses in
    // the file. When there is no lookup table, the address table is the one that lists the names.
    if (!RvaToOffset(sections, nameRva, &nameAt) || !image.String(nameAt, &dll) ||
        !ReadThunks(image, sections, dll, lookupRva != 0 ? lookupRva : addressRva, &imports)) {
      *error = "bad import descriptor";
      return {};
    }
  }
}

std::vector<std::string> RefusedImports(const std::vector<Import>& imports,
                                        const std::string& refusedList) {
  std::vector<std::string> refused;
  std::istringstream lines(refusedList);
  std::string line;
  std::vector<std::pair<std::string, std::string>> rules;
  while (std::getline(lines, line)) {
    const auto bang = line.find('!');
    // Blank lines, comments and lines without '!' are skipped without a report, so a mistyped rule
    // refuses nothing.
    if (line.empty() || line[0] == '#' || bang == std::string::npos) continue;
    rules.emplace_back(Lower(line.substr(0, bang)), line.substr(bang + 1));
  }
  for (const auto& import : imports) {
    const std::string dll = Lower(import.dll);
    for (const auto& [ruleDll, ruleFunction] : rules) {
      // Function names are compared with case, as the loader does. An import by ordinal has an
      // empty name, so a "*" rule for its DLL catches it and it is reported as "dll!".
      if (dll == ruleDll && (ruleFunction == "*" || ruleFunction == import.function)) {
        refused.push_back(import.dll + "!" + import.function);
        // Keeps an import that several rules match from being listed twice.
        break;
      }
    }
  }
  return refused;
}
}  // namespace vel::test
