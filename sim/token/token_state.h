// The state of one simulated token: what its memory keeps across power cycles
// and the security state of the current power-up.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/token/bignum.h"

namespace sim {
constexpr std::uint16_t kMasterFileId = 0x3F00;
constexpr std::uint16_t kApplicationDirId = 0x1501;
constexpr std::uint16_t kContainerDirId = 0x1101;
constexpr std::uint16_t kPinCheckFileId = 0x1102;
constexpr std::uint16_t kFlagsFileId = 0x1F01;

constexpr int kUserPinReference = 1;
constexpr int kSoPinReference = 2;
constexpr int kFixedKeyReference = 3;

constexpr std::size_t kSerialBytes = 8;
constexpr std::size_t kDynamicCodeBytes = 8;
constexpr std::size_t kSessionKeyBytes = 16;
constexpr std::size_t kChallengeIvBytes = 8;
constexpr std::size_t kMaxPinLength = 32;

// Who may use a file: anyone, no one, or a command protected under a session
// of the user PIN or of the fixed key.
enum class Access : std::uint8_t { kAlways = 0, kNever = 1, kUserPin = 2, kFixedKey = 3 };

struct FileNode {
  std::uint16_t id = 0;
  std::uint16_t parent = 0;  // the master file is its own parent
  bool directory = false;
  std::array<std::uint8_t, 6> accessBytes{};
  Access read = Access::kAlways;
  Access write = Access::kAlways;
  Access erase = Access::kNever;
  std::vector<std::uint8_t> content;  // an elementary file's size is its content's
};

struct PinRecord {
  std::string value;
  int triesLeft = 0;
};

struct Persistent {
  std::array<std::uint8_t, kSerialBytes> serial{};
  std::array<PinRecord, 2> pins;  // key references 1 and 2
  std::vector<FileNode> files;
  std::optional<std::array<std::uint8_t, kDynamicCodeBytes>> dynamicCode;
};

struct SmSessionState {
  int keyReference = 0;  // 0: none established
  std::array<std::uint8_t, kSessionKeyBytes> key{};
};

// The purpose set by MANAGE SECURITY ENVIRONMENT P2 04 or 05 for a key reference.
struct SecurityPurpose {
  int p2 = 0;
  int keyReference = 0;
};

struct PowerUpState {
  std::uint16_t currentDirectory = kMasterFileId;
  std::optional<std::uint16_t> currentFile;  // an elementary file in currentDirectory
  std::optional<std::array<std::uint8_t, kChallengeIvBytes>> challengeIv;
  SmSessionState session;
  SecurityPurpose purpose;
};

struct TokenState {
  Persistent memory;
  PowerUpState power;
  std::uint64_t generation = 0;
  TokenRandom random;
};

// Marks a change of the persistent state.
inline void Touch(TokenState& state) { ++state.generation; }
}  // namespace sim
