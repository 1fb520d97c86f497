// Serialisation of the token's memory and its crash-safe file.
#include "sim/token/image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "sim/token/file_system.h"
#include "sim/token/pin_state.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "sim/token/owner_only_descriptor.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace sim {
namespace {
// Turns the token's memory into a flat byte image and back, and keeps that image in a file that is
// replaced as a whole. SerialiseImage and ParseImage must handle the same fields in the same
// order, because nothing in the payload names them. An image is a header, the payload and a CRC-32
// over both. Parsing checks the CRC and header first and the file tree and PINs last, and yields
// either a complete memory or nothing. Writing fills and flushes a temporary file before renaming
// it over the target.
constexpr char kMagic[8] = {'V', 'E', 'L', 'T', 'O', 'K', 'E', 'N'};
constexpr std::uint16_t kVersion = 1;
// Comes to 16 bytes, so with its checksum no image is shorter than 20.
constexpr std::size_t kHeaderSize = sizeof kMagic + 2 + 2 + 4;  // magic, version, 0, length
constexpr std::size_t kChecksumSize = 4;
// The memory plus the bookkeeping of every file: far below this bound.
constexpr std::size_t kMaxImageSize = kMemoryCapacity + 64 * 1024;
constexpr char kTemporarySuffix[] = ".tmp";

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    // The negated low bit is a mask of all ones or all zeros, which applies the polynomial without
    // a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

struct Writer {
  std::vector<std::uint8_t> out;
  void U8(std::uint8_t v) { out.push_back(v); }
  // Integers go out low byte first: 0x1234 becomes 34 12. Reader::U16 depends on this order.
  void U16(std::uint16_t v) {
    U8(static_cast<std::uint8_t>(v));
    U8(static_cast<std::uint8_t>(v >> 8));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v));
    U16(static_cast<std::uint16_t>(v >> 16));
  }
  void Bytes(const std::uint8_t* b, std::size_t n) { out.insert(out.end(), b, b + n); }
};

// Every read is bounded by what is left; a short read marks the reader failed.
struct Reader {
  const std::uint8_t* at;
  std::size_t left;
  bool ok = true;
  bool Take(void* dest, std::size_t n) {
    // A failure sticks and copies nothing, so callers can read several fields and test ok once.
    // Until then, failed integer reads give 0.
    if (!ok || n > left) return ok = false;
    if (n > 0) std::memcpy(dest, at, n);
    at += n;
    left -= n;
    return true;
  }
  std::uint8_t U8() {
    std::uint8_t v = 0;
    Take(&v, 1);
    return v;
  }
  std::uint16_t U16() {
    // The low half is read in a statement of its own, because the operands of a single expression
    // could be evaluated in either order. U32 does the same.
    const std::uint16_t low = U8();
    return static_cast<std::uint16_t>(low | U8() << 8);
  }
  std::uint32_t U32() {
    const std::uint32_t low = U16();
    return low | static_cast<std::uint32_t>(U16()) << 16;
  }
};

// Relies on kFixedKey having the highest value in Access; a rule numbered above it would make an
// image unreadable.
bool ValidAccess(std::uint8_t value) { return value <= static_cast<std::uint8_t>(Access::kFixedKey); }

// A master file first, every parent an earlier directory, no identifier twice
// in one directory, the memory within its capacity.
bool ValidTree(const std::vector<FileNode>& files) {
  if (files.empty() || files[0].id != kMasterFileId || files[0].parent != kMasterFileId ||
      !files[0].directory) {
    return false;
  }
  std::set<std::pair<std::uint16_t, std::uint16_t>> seen{{kMasterFileId, kMasterFileId}};
  std::set<std::uint16_t> directories{kMasterFileId};
  std::size_t used = 0;
  for (std::size_t i = 1; i < files.size(); ++i) {
    const FileNode& file = files[i];
    // Requiring the parent to come earlier rules out cycles and orphans, so the order of files in
    // the image matters.
    if (!directories.count(file.parent) || !seen.insert({file.parent, file.id}).second) return false;
    // Directory identifiers must be unique in the whole tree, not just within a parent, because a
    // file names its parent by identifier alone.
    if (file.directory && (!file.content.empty() || !directories.insert(file.id).second)) return false;
    used += file.content.size();
  }
  return used <= kMemoryCapacity;
}

bool FlushToDisk(std::FILE* file) {
  // This only hands the buffered bytes to the system; the call after it pushes them on to the
  // disk.
  if (std::fflush(file) != 0) return false;
#if defined(_WIN32)
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

// A new file (a stale one is removed first, so that its access does not
// carry over) that only its owner can read: the image holds the token's secrets.
std::FILE* CreatePrivateFile(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
#if defined(_WIN32)
  OwnerOnlyDescriptor owner(L"FA", false);
  if (owner.Attributes() == nullptr) return nullptr;
  // CREATE_NEW fails if the path still exists, so an old file's access is never taken over. The
  // zero share mode keeps others from opening it until it is closed.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner.Attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
  // Ownership passes from handle to descriptor to stream, and a failure closes whichever owns the
  // file at that point. Once the descriptor exists, closing it closes the handle too.
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) _close(fd);
  return file;
#else
  // O_EXCL refuses a path that exists, even as a symbolic link, and the mode applies from
  // creation, so there is no moment with wider access.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
#endif
}

bool ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(_WIN32)
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (error) return false;
  // The rename itself reaches the disk with the folder's entry.
  std::filesystem::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure to sync the folder is not reported: the rename has already happened, and the new file
  // is in place.
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return true;
#endif
}
}  // namespace

std::vector<std::uint8_t> SerialiseImage(const Persistent& memory) {
  Writer payload;
  payload.Bytes(memory.serial.data(), memory.serial.size());
  for (const PinRecord& pin : memory.pins) {
    payload.U8(static_cast<std::uint8_t>(pin.value.size()));
    payload.Bytes(reinterpret_cast<const std::uint8_t*>(pin.value.data()), pin.value.size());
    payload.U8(static_cast<std::uint8_t>(pin.triesLeft));
  }
  payload.U8(memory.dynamicCode ? 1 : 0);
  // A missing code is still written, as zeros after a 0 flag, so the fields behind it keep their
  // place.
  std::array<std::uint8_t, kDynamicCodeBytes> code{};
  if (memory.dynamicCode) code = *memory.dynamicCode;
  payload.Bytes(code.data(), code.size());
  payload.U16(static_cast<std::uint16_t>(memory.files.size()));
  for (const FileNode& file : memory.files) {
    payload.U16(file.id);
    payload.U16(file.parent);
    payload.U8(file.directory ? 1 : 0);
    payload.Bytes(file.accessBytes.data(), file.accessBytes.size());
    payload.U8(static_cast<std::uint8_t>(file.read));
    payload.U8(static_cast<std::uint8_t>(file.write));
    payload.U8(static_cast<std::uint8_t>(file.erase));
    payload.U32(static_cast<std::uint32_t>(file.content.size()));
    payload.Bytes(file.content.data(), file.content.size());
  }
  Writer image;
  image.Bytes(reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic);
  image.U16(kVersion);
  image.U16(0);
  image.U32(static_cast<std::uint32_t>(payload.out.size()));
  image.Bytes(payload.out.data(), payload.out.size());
  // The checksum is computed before its own four bytes are appended, so it covers exactly the
  // header and payload.
  image.U32(Crc32(image.out.data(), image.out.size()));
  return image.out;
}

std::optional<Persistent> ParseImage(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < kHeaderSize + kChecksumSize) return std::nullopt;
  // The size check above keeps this subtraction from wrapping.
  const std::size_t body = bytes.size() - kChecksumSize;
  Reader trailer{bytes.data() + body, kChecksumSize};
  if (trailer.U32() != Crc32(bytes.data(), body)) return std::nullopt;
  Reader in{bytes.data(), body};
  char magic[sizeof kMagic];
  in.Take(magic, sizeof magic);
  // The reads run from left to right and stop at the first mismatch. The stored length must match
  // exactly: an image of 120 bytes has to state 100.
  if (std::memcmp(magic, kMagic, sizeof kMagic) != 0 || in.U16() != kVersion || in.U16() != 0 ||
      in.U32() != body - kHeaderSize) {
    return std::nullopt;
  }
  Persistent memory;
  in.Take(memory.serial.data(), memory.serial.size());
  for (PinRecord& pin : memory.pins) {
    const std::size_t length = in.U8();
    // Checked before the resize, as the byte could say up to 255.
    if (length > kMaxPinLength) return std::nullopt;
    pin.value.resize(length);
    in.Take(pin.value.data(), length);
    pin.triesLeft = in.U8();
  }
  const std::uint8_t hasCode = in.U8();
  std::array<std::uint8_t, kDynamicCodeBytes> code{};
  // Read whatever the flag says, to stay in step with the writer.
  in.Take(code.data(), code.size());
  if (hasCode > 1) return std::nullopt;
  if (hasCode) memory.dynamicCode = code;
  const std::size_t count = in.U16();
  // Stops at the first short read, so a large count in a truncated image does not build thousands
  // of empty files.
  for (std::size_t i = 0; i < count && in.ok; ++i) {
    FileNode file;
    file.id = in.U16();
    file.parent = in.U16();
    const std::uint8_t directory = in.U8();
    in.Take(file.accessBytes.data(), file.accessBytes.size());
    const std::uint8_t read = in.U8(), write = in.U8(), erase = in.U8();
    const std::size_t size = in.U32();
    // A size beyond the bytes left is refused before the resize below, so a corrupt one cannot
    // cause a huge allocation.
    if (directory > 1 || !ValidAccess(read) || !ValidAccess(write) || !ValidAccess(erase) ||
        size > in.left) {
      return std::nullopt;
    }
    file.directory = directory == 1;
    file.read = static_cast<Access>(read);
    file.write = static_cast<Access>(write);
    file.erase = static_cast<Access>(erase);
    file.content.resize(size);
    in.Take(file.content.data(), size);
    memory.files.push_back(std::move(file));
  }
  // Catches any short read that passed as zeros above, and also bytes left over after the last
  // file.
  if (!in.ok || in.left != 0 || !ValidTree(memory.files)) return std::nullopt;
  for (const PinRecord& pin : memory.pins) {
    if (!IsAcceptablePin(pin.value)) return std::nullopt;
  }
  return memory;
}

bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path target(path);
  std::filesystem::path temporary = target;
  // The temporary file lies beside the target, since a rename replaces a file in one step only
  // within one file system.
  temporary += kTemporarySuffix;
  std::FILE* file = CreatePrivateFile(temporary);
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool flushed = written && FlushToDisk(file);
  // Closes even after a failed write, and before the rename, which Windows would refuse while the
  // file is open without sharing.
  const bool closed = std::fclose(file) == 0;
  if (flushed && closed && ReplaceFile(temporary, target)) return true;
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return false;
}

std::optional<std::vector<std::uint8_t>> ReadImageFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  char chunk[4096];
  // The last, partial read fails but still delivers bytes, hence the second test: 5000 bytes
  // arrive as 4096 and then 904.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    // Checked after each chunk, so an oversized file is given up early instead of being read
    // whole.
    if (bytes.size() > kMaxImageSize) return std::nullopt;
  }
  // An empty file gives an empty vector, which ParseImage refuses as too short.
  return bytes;
}
}  // namespace sim
