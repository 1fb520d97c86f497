// The simulated token: personalisation, image files and the control functions
// around the command interpreter.
#include "sim/token/sim_token.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include "sim/token/file_system.h"
#include "sim/token/image.h"
#include "sim/token/key_commands.h"
#include "sim/token/pin_state.h"
#include "sim/token/token_commands.h"
#include "sim/token/token_state.h"

namespace sim {
namespace {
constexpr std::size_t kContainerDirSize = kSlotSize * kSlotCount;
constexpr std::size_t kPinCheckFileSize = 16;
constexpr std::size_t kFlagsFileSize = 16;
constexpr std::size_t kFlagDefaultPin = 0;
constexpr std::size_t kFlagRetryLimit = 4;
// Every slot's files sit in the application directory.
constexpr std::uint8_t kSlotPathPrefix[] = {0x3F, 0x00, 0x15, 0x01};
// Slot i names the files 0x0201 + 0x10 i ... 0x0206 + 0x10 i and the key
// numbers 0x10 + 2 i (signature) and 0x11 + 2 i (exchange).
constexpr std::uint16_t kFirstSlotFileId = 0x0201;
constexpr std::uint16_t kSlotFileIdStep = 0x10;
constexpr std::uint8_t kFirstKeyNumber = 0x10;
// A digit's position is its value, so the same table serves ParseSerial for reading and SerialHex
// for writing.
constexpr char kHexDigits[] = "0123456789ABCDEF";

FileNode Directory(std::uint16_t id, std::uint16_t parent) {
  FileNode node;
  node.id = id;
  node.parent = parent;
  node.directory = true;
  return node;
}

// The parent is fixed to the application directory. The zero-filled content also sets the file's
// size, since no separate size is stored, so replacing the content resizes the file.
FileNode ElementaryFile(std::uint16_t id, std::size_t size, Access read, Access write) {
  FileNode node;
  node.id = id;
  node.parent = kApplicationDirId;
  node.read = read;
  node.write = write;
  node.erase = Access::kNever;
  node.content.assign(size, 0);
  return node;
}

// File identifiers are stored high byte first: 0x0211 becomes 02 11.
void PutId(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t id) {
  bytes[at] = static_cast<std::uint8_t>(id >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(id);
}

// Builds the content of the container directory file, one record per slot, with bytes not written
// here left zero. Slot 1, for example, starts at kSlotSize, names the files 0x0211 to 0x0216 and
// gets the key numbers 0x12 for signature and 0x13 for exchange.
std::vector<std::uint8_t> ContainerDirectory() {
  // Offsets of the six file identifiers in a slot, in the order of their ids.
  constexpr std::size_t kIdOffsets[] = {4, 6, 8, 11, 13, 15};
  std::vector<std::uint8_t> slots(kContainerDirSize, 0);
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    const std::size_t at = i * kSlotSize;
    std::copy(std::begin(kSlotPathPrefix), std::end(kSlotPathPrefix), slots.begin() + at);
    const auto first = static_cast<std::uint16_t>(kFirstSlotFileId + kSlotFileIdStep * i);
    // The offsets are not evenly spaced: the third identifier fills bytes 8 and 9 and the fourth
    // starts at 11, so they come from the table and not from a step.
    for (std::size_t k = 0; k < std::size(kIdOffsets); ++k) {
      PutId(slots, at + kIdOffsets[k], static_cast<std::uint16_t>(first + k));
    }
    slots[at + kSlotSignatureKeyNumber] = static_cast<std::uint8_t>(kFirstKeyNumber + 2 * i);
    slots[at + kSlotExchangeKeyNumber] = static_cast<std::uint8_t>(kFirstKeyNumber + 2 * i + 1);
  }
  return slots;
}

std::array<std::uint8_t, kSerialBytes> ParseSerial(const std::string& hex) {
  if (hex.size() != 2 * kSerialBytes) throw std::invalid_argument("serial: 16 hex digits");
  std::array<std::uint8_t, kSerialBytes> serial{};
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    // Searching exactly 16 characters leaves out the terminating zero of the table; otherwise a
    // zero character inside the serial would be taken for a digit of value 16.
    const char* digit = std::char_traits<char>::find(kHexDigits, 16, c);
    if (digit == nullptr) throw std::invalid_argument("serial: 16 hex digits");
    // Each digit shifts the byte's earlier digit up by four bits. For "A5" the byte is 0x0A after
    // the first digit and 0xA5 after the second.
    serial[i / 2] = static_cast<std::uint8_t>(serial[i / 2] << 4 | (digit - kHexDigits));
  }
  return serial;
}

void SeedRandom(TokenRandom& random) {
  std::random_device device;
  const auto now = static_cast<std::uint32_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  // The clock value adds variation between tokens should random_device yield the same words on
  // each run.
  std::seed_seq seed{device(), device(), device(), device(), now};
  random.seed(seed);
}

void CheckPinReference(int keyReference) {
  if (!IsPinReference(keyReference)) throw std::invalid_argument("key reference: 1 or 2");
}
}  // namespace

// The header only declares this type, so users of SimToken do not need token_state.h.
struct SimToken::State {
  TokenState token;
};

// Personalise and LoadImage both end here, so every token gets a freshly seeded generator; its
// state is not part of Persistent and does not come from an image.
SimToken::SimToken(std::unique_ptr<State> state) : state_(std::move(state)) {
  SeedRandom(state_->token.random);
}
// These are defaulted here and not in the header because unique_ptr needs the complete State to
// destroy it. A moved-from token has a null state_, so it may only be destroyed or assigned to.
SimToken::SimToken(SimToken&&) noexcept = default;
SimToken& SimToken::operator=(SimToken&&) noexcept = default;
SimToken::~SimToken() = default;

SimToken SimToken::Personalise(const Personalisation& personalisation) {
  // Checked before anything is built. A bad PIN or, further down, a bad serial throws, and the
  // caller gets no half-made token.
  if (!IsAcceptablePin(personalisation.userPin) || !IsAcceptablePin(personalisation.soPin)) {
    throw std::invalid_argument("PIN: 1 to 32 characters");
  }
  auto state = std::make_unique<State>();
  Persistent& memory = state->token.memory;
  memory.serial = ParseSerial(personalisation.serialHex);
  // The master file names itself as its parent, which makes it the root of the tree.
  memory.files.push_back(Directory(kMasterFileId, kMasterFileId));
  memory.files.push_back(Directory(kApplicationDirId, kMasterFileId));
  FileNode containers =
      ElementaryFile(kContainerDirId, kContainerDirSize, Access::kAlways, Access::kFixedKey);
  containers.content = ContainerDirectory();
  memory.files.push_back(std::move(containers));
  memory.files.push_back(
      ElementaryFile(kPinCheckFileId, kPinCheckFileSize, Access::kUserPin, Access::kNever));
  FileNode flags = ElementaryFile(kFlagsFileId, kFlagsFileSize, Access::kAlways, Access::kAlways);
  flags.content[kFlagDefaultPin] = personalisation.defaultPinFlag;
  flags.content[kFlagRetryLimit] = personalisation.retryLimitCode;
  memory.files.push_back(std::move(flags));
  memory.pins[0].value = personalisation.userPin;
  memory.pins[1].value = personalisation.soPin;
  // The limit depends on the flags file, so this has to come after that file is in the list. The
  // sim:: prefix is needed because the member function RetryLimit hides the free function of that
  // name.
  const int limit = sim::RetryLimit(state->token);
  for (PinRecord& pin : memory.pins) pin.triesLeft = limit;
  return SimToken(std::move(state));
}

std::optional<SimToken> SimToken::LoadImage(const std::string& path) {
  const auto bytes = ReadImageFile(path);
  if (!bytes) return std::nullopt;
  std::optional<Persistent> memory = ParseImage(*bytes);
  if (!memory) return std::nullopt;
  // Only the persistent part comes from the image. The power-up state starts at its defaults, as
  // after a reset, and the generation counter starts again at 0.
  auto state = std::make_unique<State>();
  state->token.memory = std::move(*memory);
  return SimToken(std::move(state));
}

bool SimToken::SaveImage(const std::string& path) const { return WriteImageFile(path, Image()); }

std::vector<std::uint8_t> SimToken::Image() const { return SerialiseImage(state_->token.memory); }

bool SimToken::WriteImageFile(const std::string& path, const std::vector<std::uint8_t>& image) {
  return WriteFileAtomically(path, image);
}

std::vector<std::uint8_t> SimToken::Transmit(const std::uint8_t* apdu, std::size_t length) {
  return TransmitApdu(state_->token, apdu, length);
}

std::vector<std::uint8_t> SimToken::Reset() { return ResetToken(state_->token); }

void SimToken::SetPin(int keyReference, const std::string& pin) {
  CheckPinReference(keyReference);
  if (!IsAcceptablePin(pin)) throw std::invalid_argument("PIN: 1 to 32 characters");
  // The old PIN is not asked for, and an open session stays as it is; only the value and its tries
  // change.
  state_->token.memory.pins[static_cast<std::size_t>(keyReference - 1)].value = pin;
  SetPinTries(state_->token, keyReference, sim::RetryLimit(state_->token));
}

void SimToken::SetTriesLeft(int keyReference, int tries) {
  CheckPinReference(keyReference);
  // 0 is allowed and puts the PIN in the blocked state that Verify answers with 0x6983.
  if (tries < 0 || tries > RetryLimit()) throw std::invalid_argument("tries: 0 to the retry limit");
  SetPinTries(state_->token, keyReference, tries);
}

int SimToken::RetryLimit() const { return sim::RetryLimit(state_->token); }

int SimToken::TriesLeft(int keyReference) const {
  CheckPinReference(keyReference);
  return PinTriesLeft(state_->token, keyReference);
}

std::string SimToken::SerialHex() const {
  std::string hex;
  for (std::uint8_t byte : state_->token.memory.serial) {
    hex.push_back(kHexDigits[byte >> 4]);
    hex.push_back(kHexDigits[byte & 0x0F]);
  }
  return hex;
}

std::uint64_t SimToken::Generation() const { return state_->token.generation; }

std::optional<std::vector<std::uint8_t>> SimToken::FileContent(std::uint16_t fileId) const {
  // The application directory is searched first, so an identifier present in both directories
  // means the file there, not the one under the master file.
  const FileNode* file = FindFile(state_->token, kApplicationDirId, fileId);
  if (file == nullptr) file = FindFile(state_->token, kMasterFileId, fileId);
  if (file == nullptr || file->directory) return std::nullopt;
  return file->content;
}

// Skips the file's access conditions, so files marked kNever for writing can be changed as well.
bool SimToken::SetFileContent(std::uint16_t fileId, const std::vector<std::uint8_t>& content) {
  TokenState& token = state_->token;
  FileNode* file = FindFile(token, kApplicationDirId, fileId);
  if (file == nullptr) file = FindFile(token, kMasterFileId, fileId);
  if (file == nullptr || file->directory) return false;
  std::size_t used = 0;
  for (const FileNode& other : token.memory.files) used += other.content.size();
  // The total already contains this file's old content, so taking that off first cannot go below
  // zero. With 1000 bytes used, growing a file from 16 to 32 bytes is judged as 1016.
  if (used - file->content.size() + content.size() > kMemoryCapacity) return false;
  file->content = content;
  Touch(token);
  return true;
}
}  // namespace sim
