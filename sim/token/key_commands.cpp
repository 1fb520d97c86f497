// Key-pair generation and the private-key operation of the simulated token.
#include "sim/token/key_commands.h"

#include <algorithm>

#include "sim/token/file_system.h"
#include "sim/token/rsa_key.h"
#include "sim/token/token_status.h"

namespace sim {
namespace {
// Answers two commands on the token's RSA keys. GenerateKeyPair writes a new pair into two
// existing files of the current directory, and PerformSecurityOperation finds a private key by its
// number through the slots of the container directory and applies it to one block. Both check the
// parameters and the access under the user PIN before they look up a file, and the operation
// changes no token state. SplitTlv and FindTlv take its nested data apart without copying the
// values.
constexpr std::size_t kGenerateDataSize = 7;  // 04 00 fid(private) fid(public) key number
constexpr std::uint8_t kModulus1024[] = {0x04, 0x00};
constexpr std::uint8_t kSignatureP1 = 0x9E;
constexpr std::uint8_t kSignatureP2 = 0x9A;
constexpr std::uint8_t kTagTemplate = 0xAC;
constexpr std::uint8_t kTagKeyReference = 0x95;
constexpr std::uint8_t kTagBlock = 0x9A;
constexpr std::uint8_t kLongLength = 0x81;

// The value points into the buffer that was split, so a Tlv must not outlive the command data.
struct Tlv {
  std::uint8_t tag = 0;
  const std::uint8_t* value = nullptr;
  std::size_t length = 0;
};

// The objects of bytes[0..size): one-byte tags, lengths short or 81 xx.
std::optional<std::vector<Tlv>> SplitTlv(const std::uint8_t* bytes, std::size_t size) {
  std::vector<Tlv> objects;
  for (std::size_t at = 0; at < size;) {
    if (size - at < 2) return std::nullopt;
    std::size_t header = 2;
    std::size_t length = bytes[at + 1];
    if (length == kLongLength) {
      if (size - at < 3) return std::nullopt;
      length = bytes[at + 2];
      header = 3;
    } else if (length > kLongLength) {
      return std::nullopt;
    }
    // Subtracts instead of adding so that nothing can wrap: the header bytes are already known to
    // fit, so the left side stays at zero or above. With 10 bytes left and a two-byte header, a
    // length of 8 passes and 9 fails.
    if (size - at - header < length) return std::nullopt;
    objects.push_back(Tlv{bytes[at], bytes + at + header, length});
    at += header + length;
  }
  return objects;
}

// The length is part of the match, so a caller may read that many bytes of the value without
// another check. The pointer refers to an element of the vector and ends with it.
const Tlv* FindTlv(const std::vector<Tlv>& objects, std::uint8_t tag, std::size_t length) {
  auto found = std::find_if(objects.begin(), objects.end(), [&](const Tlv& object) {
    return object.tag == tag && object.length == length;
  });
  return found == objects.end() ? nullptr : &*found;
}

// The private-key file that the container directory names for a key number.
const FileNode* PrivateKeyFileOf(const TokenState& state, std::uint8_t keyNumber) {
  const FileNode* directory = FindFile(state, kApplicationDirId, kContainerDirId);
  if (directory == nullptr) return nullptr;
  const auto& slots = directory->content;
  // A partial slot at the end is skipped. The first slot that matches decides, and within a slot
  // the signature key goes before the exchange key.
  for (std::size_t at = 0; at + kSlotSize <= slots.size(); at += kSlotSize) {
    std::size_t idAt = 0;
    if (slots[at + kSlotSignatureKeyNumber] == keyNumber) {
      idAt = at + kSlotSignaturePrivate;
    } else if (slots[at + kSlotExchangeKeyNumber] == keyNumber) {
      idAt = at + kSlotExchangePrivate;
    } else {
      continue;
    }
    const auto id = static_cast<std::uint16_t>(slots[idAt] << 8 | slots[idAt + 1]);
    return FindFile(state, kApplicationDirId, id);
  }
  return nullptr;
}

// File ids travel high byte first: 12 34 names 0x1234. A directory under that id counts as not
// found.
FileNode* KeyFile(TokenState& state, const std::uint8_t* id) {
  FileNode* file = FindFile(state, state.power.currentDirectory,
                            static_cast<std::uint16_t>(id[0] << 8 | id[1]));
  return file != nullptr && !file->directory ? file : nullptr;
}
}  // namespace

Reply GenerateKeyPair(TokenState& state, const Command& command) {
  if (command.p1 != 0 || command.p2 != 0) return Status(kSwWrongP1P2);
  if (command.data.size() != kGenerateDataSize) return Status(kSwWrongLength);
  if (!AccessGranted(Access::kUserPin, command.sessionKeyReference)) {
    return Status(kSwSecurityNotSatisfied);
  }
  const std::uint8_t* data = command.data.data();
  if (!std::equal(std::begin(kModulus1024), std::end(kModulus1024), data)) {
    return Status(kSwWrongData);
  }
  FileNode* privateFile = KeyFile(state, data + 2);
  FileNode* publicFile = KeyFile(state, data + 4);
  if (privateFile == nullptr || publicFile == nullptr) return Status(kSwFileNotFound);
  // Both sizes are checked before anything is generated, so a refusal leaves both files as they
  // were, and the copies below cannot run past the end.
  if (privateFile->content.size() < kPrivateKeyObjectSize ||
      publicFile->content.size() < kPublicKeyFileSize) {
    return Status(kSwNoSpace);
  }
  const RsaKey key = GenerateRsaKey(state.random);
  const auto object = PrivateKeyObject(key);
  const auto publicKey = PublicKeyFile(key);
  std::copy(object.begin(), object.end(), privateFile->content.begin());
  std::copy(publicKey.begin(), publicKey.end(), publicFile->content.begin());
  Touch(state);
  return Status(kSwOk);
}

Reply PerformSecurityOperation(TokenState& state, const Command& command) {
  if (command.p1 != kSignatureP1 || command.p2 != kSignatureP2) return Status(kSwWrongP1P2);
  if (!AccessGranted(Access::kUserPin, command.sessionKeyReference)) {
    return Status(kSwSecurityNotSatisfied);
  }
  // AC { 95 01 key number, 9A 81 80 block }
  const auto outer = SplitTlv(command.data.data(), command.data.size());
  // The inner objects take 3 + 131 = 134 bytes, over 0x7F, so the template itself comes as AC 81
  // 86.
  if (!outer || outer->size() != 1 || (*outer)[0].tag != kTagTemplate) return Status(kSwWrongData);
  const auto inner = SplitTlv((*outer)[0].value, (*outer)[0].length);
  if (!inner) return Status(kSwWrongData);
  const Tlv* keyNumber = FindTlv(*inner, kTagKeyReference, 1);
  const Tlv* block = FindTlv(*inner, kTagBlock, kModulusBytes);
  if (keyNumber == nullptr || block == nullptr) return Status(kSwWrongData);

  const FileNode* file = PrivateKeyFileOf(state, keyNumber->value[0]);
  if (file == nullptr || file->content.size() < kPrivateKeyObjectSize) {
    return Status(kSwReferenceNotFound);
  }
  const std::optional<RsaKey> key = ParsePrivateKeyObject(file->content.data());
  if (!key) return Status(kSwReferenceNotFound);
  const auto result = RsaPrivate(*key, block->value);
  if (!result) return Status(kSwWrongData);
  return Reply{{result->begin(), result->end()}, kSwOk};
}
}  // namespace sim
