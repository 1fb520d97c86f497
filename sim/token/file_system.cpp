// The token's file system and its file commands.
#include "sim/token/file_system.h"

#include <algorithm>

#include "sim/token/token_status.h"

namespace sim {
namespace {
// Finds files in one flat list, where a directory is an entry whose identifier others name as
// their parent, and runs the file commands against the current directory and current file kept in
// the power state. Selecting or creating a file moves that position, and reads and writes start
// from it, so one of the two must come first. The handlers settle parameters and access before
// they change anything, and those that change the memory call Touch afterwards. A refusal is a
// bare status word and leaves files and position as they were.
constexpr std::uint8_t kSelectByIdP1 = 0x00;
constexpr std::uint8_t kSelectChildP1 = 0x02;
constexpr std::uint8_t kSelectPathP1 = 0x08;
constexpr std::uint8_t kReturnFciP2 = 0x00;
constexpr std::uint8_t kNoResponseP2 = 0x0C;
// P1 with this bit set is refused, so an offset reaches 7FFF at most.
constexpr std::uint8_t kShortFileIdBit = 0x80;
constexpr std::uint16_t kReservedId = 0xFFFF;
constexpr std::size_t kMaxRead = 256;
constexpr std::uint8_t kPurposeWrite = 0x05;

constexpr std::uint8_t kTagFcp = 0x62;
constexpr std::uint8_t kTagSize = 0x81;
constexpr std::uint8_t kTagDescriptor = 0x82;
constexpr std::uint8_t kTagFileId = 0x83;
constexpr std::uint8_t kTagAccess = 0x86;
constexpr std::uint8_t kTransparentFile = 0x01;
// A first access byte of FF marks a private-key file: it never reads out and
// takes writes only under the user PIN's session.
constexpr std::uint8_t kPrivateKeyAccess = 0xFF;

// High byte first: 50 15 gives 0x5015. The caller must have checked that two bytes are there.
std::uint16_t Id(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Searches anew on each call, because a kept pointer would dangle once the vector of files grows
// or shrinks. Null when only a directory is selected.
FileNode* Current(TokenState& state) {
  if (!state.power.currentFile) return nullptr;
  return FindFile(state, state.power.currentDirectory, *state.power.currentFile);
}

// Sets both halves of the position together: Current looks up by directory and identifier, so
// selecting a file must also make its parent the current directory.
void MakeCurrent(TokenState& state, const FileNode& file) {
  if (file.directory) {
    state.power.currentDirectory = file.id;
    state.power.currentFile.reset();
  } else {
    state.power.currentDirectory = file.parent;
    state.power.currentFile = file.id;
  }
}

// The master file is its own parent, hence the doubled identifier; it can be reached from any
// directory.
const FileNode* Child(const TokenState& state, std::uint16_t id) {
  if (id == kMasterFileId) return FindFile(state, kMasterFileId, kMasterFileId);
  return FindFile(state, state.power.currentDirectory, id);
}

// Walks down from the master file, two bytes a step: 50 15 44 01 looks for 5015 in the master
// file, then for 4401 in 5015. The position moves only once the whole path has resolved.
Reply SelectPath(TokenState& state, const std::vector<std::uint8_t>& path) {
  if (path.empty() || path.size() % 2 != 0) return Status(kSwWrongLength);
  std::uint16_t directory = kMasterFileId;
  const FileNode* file = nullptr;
  for (std::size_t at = 0; at < path.size(); at += 2) {
    // Only the last step may be a plain file. Its identifier could equal that of a directory
    // elsewhere, and the next lookup would then continue there.
    if (file != nullptr && !file->directory) return Status(kSwFileNotFound);
    file = FindFile(state, directory, Id(path.data() + at));
    if (file == nullptr) return Status(kSwFileNotFound);
    directory = file->id;
  }
  MakeCurrent(state, *file);
  return Status(kSwOk);
}

// The rules kAlways and kNever decide alone; the others need both the right session and a purpose
// set for that same key.
bool WriteGranted(const TokenState& state, const FileNode& file, const Command& command) {
  if (file.write == Access::kAlways || file.write == Access::kNever) {
    return file.write == Access::kAlways;
  }
  // Protected writes follow MANAGE SECURITY ENVIRONMENT P2 05 for the same key.
  const SecurityPurpose& purpose = state.power.purpose;
  return AccessGranted(file.write, command.sessionKeyReference) &&
         purpose.p2 == kPurposeWrite && purpose.keyReference == command.sessionKeyReference;
}

// P1 is the high byte: P1 01 and P2 20 give 0x0120, or 288.
int Offset(const Command& command) { return (command.p1 << 8) | command.p2; }

struct Fcp {
  std::size_t size = 0;
  std::uint16_t id = 0;
  std::array<std::uint8_t, 6> access{};
};

// 62 L { 81 02 size | 82 01 01 | 83 02 fid | 86 06 access | others }.
std::optional<Fcp> ParseFcp(const std::vector<std::uint8_t>& data) {
  // The template's length is a single byte and must cover the rest exactly: 20 bytes of data need
  // 18 here.
  if (data.size() < 2 || data[0] != kTagFcp || data[1] != data.size() - 2) return std::nullopt;
  Fcp fcp;
  bool haveSize = false, haveId = false, haveDescriptor = false;
  for (std::size_t at = 2; at < data.size();) {
    // The first test makes sure that the length byte exists before the second reads it. As at
    // stays below the size, neither subtraction can wrap.
    if (data.size() - at < 2 || data.size() - at - 2 < data[at + 1]) return std::nullopt;
    const std::uint8_t tag = data[at];
    const std::size_t length = data[at + 1];
    const std::uint8_t* value = data.data() + at + 2;
    if (tag == kTagSize && length == 2) {
      fcp.size = Id(value);
      haveSize = true;
    } else if (tag == kTagFileId && length == 2) {
      fcp.id = Id(value);
      haveId = true;
    } else if (tag == kTagDescriptor && length == 1) {
      if (value[0] != kTransparentFile) return std::nullopt;
      haveDescriptor = true;
    } else if (tag == kTagAccess && length == fcp.access.size()) {
      std::copy(value, value + length, fcp.access.begin());
    } else if (tag == kTagSize || tag == kTagFileId || tag == kTagDescriptor || tag == kTagAccess) {
      // A known tag with an unexpected length ends up here, while an unknown tag is stepped over.
      // A repeated tag overwrites the earlier value.
      return std::nullopt;
    }
    at += 2 + length;
  }
  // Access bytes are optional: left out, they stay zero, which CreateFile treats as an ordinary
  // file.
  if (!haveSize || !haveId || !haveDescriptor || fcp.size == 0) return std::nullopt;
  return fcp;
}

std::size_t UsedMemory(const TokenState& state) {
  std::size_t used = 0;
  for (const FileNode& file : state.memory.files) used += file.content.size();
  return used;
}
}  // namespace

// The pair of parent and identifier is the key, since the same identifier may occur in different
// directories.
const FileNode* FindFile(const TokenState& state, std::uint16_t directory, std::uint16_t id) {
  for (const FileNode& file : state.memory.files) {
    if (file.id == id && file.parent == directory) return &file;
  }
  return nullptr;
}

FileNode* FindFile(TokenState& state, std::uint16_t directory, std::uint16_t id) {
  // Casting const away is sound because the caller's state is not const here.
  return const_cast<FileNode*>(FindFile(static_cast<const TokenState&>(state), directory, id));
}

bool AccessGranted(Access rule, int sessionKeyReference) {
  switch (rule) {
    case Access::kAlways:
      return true;
    case Access::kNever:
      return false;
    case Access::kUserPin:
      return sessionKeyReference == kUserPinReference;
    case Access::kFixedKey:
      return sessionKeyReference == kFixedKeyReference;
  }
  return false;
}

Reply SelectFile(TokenState& state, const Command& command) {
  if (command.p2 != kReturnFciP2 && command.p2 != kNoResponseP2) return Status(kSwWrongP1P2);
  switch (command.p1) {
    case kSelectPathP1:
      return SelectPath(state, command.data);
    case kSelectByIdP1:
      if (command.data.empty()) {
        // The dereference relies on the master file being present: ValidTree demands it of a
        // loaded image, and DeleteFile refuses directories.
        MakeCurrent(state, *FindFile(state, kMasterFileId, kMasterFileId));
        return Status(kSwOk);
      }
      // With an identifier given, P1 00 acts like P1 02 and searches the current directory.
      [[fallthrough]];
    case kSelectChildP1: {
      if (command.data.size() != 2) return Status(kSwWrongLength);
      const FileNode* file = Child(state, Id(command.data.data()));
      if (file == nullptr) return Status(kSwFileNotFound);
      MakeCurrent(state, *file);
      return Status(kSwOk);
    }
    default:
      return Status(kSwWrongP1P2);
  }
}

Reply ReadBinary(TokenState& state, const Command& command) {
  if (command.p1 & kShortFileIdBit) return Status(kSwWrongP1P2);
  std::size_t wanted = 0;
  if (command.data.empty() && command.le) {
    wanted = static_cast<std::size_t>(*command.le);
  } else if (command.sessionKeyReference != 0 && !command.data.empty() && !command.le) {
    // A case-3 session wraps the Le byte as an Lc, so the data's length is the
    // Le (its bytes are whatever followed in the module's buffer).
    wanted = command.data.size();
  } else {
    return Status(kSwWrongLength);
  }
  // Only a plain Le can be zero here, as the wrapped form requires data. For a 100-byte file read
  // from 0, this yields 100 bytes and the end-of-file status.
  if (wanted == 0) wanted = kMaxRead;
  const FileNode* file = Current(state);
  if (file == nullptr) return Status(kSwNoCurrentFile);
  if (!AccessGranted(file->read, command.sessionKeyReference)) return Status(kSwSecurityNotSatisfied);
  const std::size_t offset = static_cast<std::size_t>(Offset(command));
  // An offset equal to the size is refused too, so at least one byte is left below and the
  // subtraction cannot wrap.
  if (offset >= file->content.size()) return Status(kSwOffsetOutside);
  const std::size_t available = std::min(wanted, file->content.size() - offset);
  const auto begin = file->content.begin() + static_cast<std::ptrdiff_t>(offset);
  return Reply{{begin, begin + static_cast<std::ptrdiff_t>(available)},
               available < wanted ? kSwEndOfFile : kSwOk};
}

Reply UpdateBinary(TokenState& state, const Command& command) {
  if (command.p1 & kShortFileIdBit) return Status(kSwWrongP1P2);
  if (command.data.empty()) return Status(kSwWrongLength);
  FileNode* file = Current(state);
  if (file == nullptr) return Status(kSwNoCurrentFile);
  if (!WriteGranted(state, *file, command)) return Status(kSwSecurityNotSatisfied);
  const std::size_t offset = static_cast<std::size_t>(Offset(command));
  // Zero at or past the end, where a plain subtraction would wrap to a huge room.
  const std::size_t room = offset < file->content.size() ? file->content.size() - offset : 0;
  if (command.data.size() > room) {
    // The low status byte carries the room, capped at FF: 20 bytes for offset 90 of a 100-byte
    // file answer with 0A. Nothing is written in part.
    return Status(kSwWriteDoesNotFitBase | static_cast<int>(std::min<std::size_t>(room, 0xFF)));
  }
  std::copy(command.data.begin(), command.data.end(),
            file->content.begin() + static_cast<std::ptrdiff_t>(offset));
  Touch(state);
  return Status(kSwOk);
}

Reply CreateFile(TokenState& state, const Command& command) {
  if (command.p1 != 0 || command.p2 != 0) return Status(kSwWrongP1P2);
  if (!AccessGranted(Access::kUserPin, command.sessionKeyReference)) {
    return Status(kSwSecurityNotSatisfied);
  }
  const std::optional<Fcp> fcp = ParseFcp(command.data);
  if (!fcp || fcp->id == kReservedId) return Status(kSwWrongData);
  const std::uint16_t directory = state.power.currentDirectory;
  // An identifier may recur in another directory, but not in this one, nor may it repeat that of
  // the current directory or the master file.
  if (fcp->id == kMasterFileId || fcp->id == directory || FindFile(state, directory, fcp->id)) {
    return Status(kSwFileExists);
  }
  // The size comes from two bytes, so it is at most 65535 and the sum cannot wrap.
  if (UsedMemory(state) + fcp->size > kMemoryCapacity) return Status(kSwNoSpace);
  FileNode file;
  file.id = fcp->id;
  file.parent = directory;
  file.accessBytes = fcp->access;
  // Only the first access byte picks the rules; all six are stored as given.
  const bool privateKey = fcp->access[0] == kPrivateKeyAccess;
  file.read = privateKey ? Access::kNever : Access::kAlways;
  file.write = privateKey ? Access::kUserPin : Access::kAlways;
  file.erase = Access::kUserPin;
  // The full size is allotted now, zero-filled, because UpdateBinary overwrites in place and never
  // grows a file.
  file.content.assign(fcp->size, 0);
  state.memory.files.push_back(std::move(file));
  // The parent is already the current directory, so setting the identifier is enough to make the
  // new file current.
  state.power.currentFile = fcp->id;
  Touch(state);
  return Status(kSwOk);
}

Reply DeleteFile(TokenState& state, const Command& command) {
  if ((command.p1 != kSelectByIdP1 && command.p1 != kSelectChildP1) ||
      (command.p2 != kReturnFciP2 && command.p2 != kNoResponseP2)) {
    return Status(kSwWrongP1P2);
  }
  if (command.data.size() != 2) return Status(kSwWrongLength);
  if (!AccessGranted(Access::kUserPin, command.sessionKeyReference)) {
    return Status(kSwSecurityNotSatisfied);
  }
  const std::uint16_t directory = state.power.currentDirectory;
  const std::uint16_t id = Id(command.data.data());
  const FileNode* file = FindFile(state, directory, id);
  // Refusing directories keeps files from being left with a parent that no longer exists.
  if (file == nullptr || file->directory) return Status(kSwFileNotFound);
  // The file's own erase rule counts as well: a loaded file may carry kNever, which even the user
  // PIN's session does not satisfy.
  if (!AccessGranted(file->erase, command.sessionKeyReference)) {
    return Status(kSwSecurityNotSatisfied);
  }
  auto& files = state.memory.files;
  // The pointer's distance from the start of the vector is the index to erase. After this the
  // pointer must not be used, so the next line compares the saved identifier.
  files.erase(files.begin() + (file - files.data()));
  if (state.power.currentFile == id) state.power.currentFile.reset();
  Touch(state);
  return Status(kSwOk);
}
}  // namespace sim
