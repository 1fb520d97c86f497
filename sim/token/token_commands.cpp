// The token's command table, its proprietary commands and the secure-messaging
// envelope around every protected command.
#include "sim/token/token_commands.h"

#include "card/status.h"
#include "sim/token/command.h"
#include "sim/token/file_system.h"
#include "sim/token/key_commands.h"
#include "sim/token/secure_channel.h"
#include "sim/token/security_commands.h"
#include "sim/token/token_status.h"
#include "support/wipe.h"

namespace sim {
namespace {
// 0x84 and 0xD6 each stand for two instructions, told apart by the class byte alone. The two
// groups therefore need separate switches: in a single one the equal case labels would not
// compile.
enum Instruction : std::uint8_t {
  kInsVerify = 0x20,
  kInsManageSecurityEnvironment = 0x22,
  kInsChangeReferenceData = 0x24,
  kInsPerformSecurityOperation = 0x2A,
  kInsGenerate = 0x46,
  kInsGetChallenge = 0x84,
  kInsSelect = 0xA4,
  kInsReadBinary = 0xB0,
  kInsUpdateBinary = 0xD6,
  kInsCreateFile = 0xE0,
  kInsDeleteFile = 0xE4,
  // Proprietary class.
  kInsRemoveDynamicCode = 0x0E,
  kInsSerialNumber = 0x30,
  kInsDynamicCodeQuery = 0x84,
  kInsInitDynamicCode = 0xD6,
};

constexpr std::uint8_t kClaPlain = 0x00;
// The 9 bytes of chip information and the 8 serial bytes, which start at kSerialOffset.
constexpr std::size_t kSerialReplySize = 17;
constexpr std::size_t kSerialOffset = 9;
// Bytes 0-8 of the serial-number reply: the chip's make and version.
constexpr std::uint8_t kChipInfo[kSerialOffset] = {'V', 'E', 'L', 'S', 'I', 'M', 0x01, 0x00, 0x00};
// 3B, T0 (no interface bytes, 8 historical bytes), the historical bytes.
constexpr std::uint8_t kAnswerToReset[] = {0x3B, 0x08, 'V', 'E', 'L', 'S', 'I', 'M', '0', '1'};
constexpr int kSwUnknownError = 0x6F00;

// Compares whole class bytes, not single bits, so a class with any further bit set is refused.
// Respond relies on this when it later tests only the protection and proprietary bits.
bool KnownClass(std::uint8_t cla) {
  constexpr std::uint8_t kProtected = kClaPlain | kClaProtectedBits;
  constexpr std::uint8_t kProprietaryProtected = kClaProprietary | kClaProtectedBits;
  return cla == kClaPlain || cla == kProtected || cla == kClaProprietary ||
         cla == kProprietaryProtected;
}

bool NoParameters(const Command& command) { return command.p1 == 0 && command.p2 == 0; }

Reply SerialNumber(TokenState& state, const Command& command) {
  if (command.p1 != 0) return Status(kSwWrongP1P2);
  // Le may be 0 or exactly 17, and both get the same 17 bytes. An absent Le is an error, not a
  // request for nothing.
  if (!command.data.empty() || !command.le || (*command.le != 0 && *command.le != kSerialReplySize)) {
    return Status(kSwWrongLength);
  }
  Reply reply{std::vector<std::uint8_t>(std::begin(kChipInfo), std::end(kChipInfo)), kSwOk};
  reply.data.insert(reply.data.end(), state.memory.serial.begin(), state.memory.serial.end());
  return reply;
}

Reply DynamicCode(TokenState& state, const Command& command) {
  if (!NoParameters(command)) return Status(kSwWrongP1P2);
  switch (command.ins) {
    case kInsDynamicCodeQuery:
      return Status(command.data.empty() ? kSwOk : kSwWrongLength);
    case kInsInitDynamicCode: {
      // The exact size is required because the copy below fills a fixed array: a longer input
      // would overrun it and a shorter one would leave bytes unset.
      if (command.data.size() != kDynamicCodeBytes) return Status(kSwWrongLength);
      std::array<std::uint8_t, kDynamicCodeBytes> code;
      std::copy(command.data.begin(), command.data.end(), code.begin());
      state.memory.dynamicCode = code;
      Touch(state);
      return Status(kSwOk);
    }
    default:  // remove
      if (!command.data.empty()) return Status(kSwWrongLength);
      // Removing a code that is not there succeeds without Touch, so the generation counter does
      // not ask a holder to save an unchanged token.
      if (state.memory.dynamicCode) {
        state.memory.dynamicCode.reset();
        Touch(state);
      }
      return Status(kSwOk);
  }
}

Reply Execute(TokenState& state, const Command& command) {
  // The class has to be decided before the instruction, since INS 84 is GET CHALLENGE in one table
  // and the dynamic code query in the other.
  if (command.cla & kClaProprietary) {
    switch (command.ins) {
      case kInsSerialNumber:
        return SerialNumber(state, command);
      case kInsDynamicCodeQuery:
      case kInsInitDynamicCode:
      case kInsRemoveDynamicCode:
        return DynamicCode(state, command);
      default:
        return Status(kSwUnknownInstruction);
    }
  }
  switch (command.ins) {
    case kInsSelect:
      return SelectFile(state, command);
    case kInsReadBinary:
      return ReadBinary(state, command);
    case kInsUpdateBinary:
      return UpdateBinary(state, command);
    case kInsCreateFile:
      return CreateFile(state, command);
    case kInsDeleteFile:
      return DeleteFile(state, command);
    case kInsGenerate:
      return GenerateKeyPair(state, command);
    case kInsPerformSecurityOperation:
      return PerformSecurityOperation(state, command);
    case kInsGetChallenge:
      return GetChallenge(state, command);
    case kInsManageSecurityEnvironment:
      return ManageSecurityEnvironment(state, command);
    case kInsVerify:
      return Verify(state, command);
    case kInsChangeReferenceData:
      return ChangeReferenceData(state, command);
    default:
      return Status(kSwUnknownInstruction);
  }
}

std::vector<std::uint8_t> StatusBytes(int sw) {
  return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw & 0xFF)};
}

// The checks run from the outside in: buffer, class byte, APDU form, protection, then the command
// itself. The first failure decides the status word, and nothing is executed before all of them
// pass.
std::vector<std::uint8_t> Respond(TokenState& state, const std::uint8_t* apdu, std::size_t length) {
  if (apdu == nullptr || length > static_cast<std::size_t>(vel::kApduBufferSize)) {
    return StatusBytes(kSwWrongLength);
  }
  // Tested before parsing, so an unknown class answers 6E 00 even when the rest is malformed. An
  // empty command has no class byte to read and goes straight to the parser.
  if (length >= 1 && !KnownClass(apdu[0])) return StatusBytes(kSwUnknownClass);
  std::optional<Command> command = ParseCommand(apdu, length);
  if (!command) return StatusBytes(kSwWrongLength);

  if ((command->cla & kClaProtectedBits) != kClaProtectedBits) {
    Reply reply = Execute(state, *command);
    // The status word follows the data for errors too, so an unprotected reply has at least two
    // bytes.
    reply.data.insert(reply.data.end(), {static_cast<std::uint8_t>(reply.sw >> 8),
                                         static_cast<std::uint8_t>(reply.sw & 0xFF)});
    return reply.data;
  }
  Command plain;
  ChallengeIv iv;
  // Fills the decrypted command and the IV that WrapReply needs later. A failure here ends the
  // exchange with a bare status, and the inner command never runs.
  const int opened = OpenProtectedCommand(state, *command, &plain, &iv);
  if (opened != kSwOk) return StatusBytes(opened);
  // The reply goes under the session the command came with, whatever it changed.
  SmSessionState session = state.power.session;
  // The command may change the live session: MANAGE SECURITY ENVIRONMENT with P2 00 wipes it and
  // can set up another. Only the copy taken before this call still holds the key the host expects
  // the reply under.
  Reply reply = Execute(state, plain);
  // The decrypted data can be a PIN from VERIFY or CHANGE REFERENCE DATA, so it is cleared as soon
  // as the command has run.
  vel::SecureWipe(plain.data.data(), plain.data.size());
  // Errors and warnings travel as a bare status word, without data.
  std::optional<std::vector<std::uint8_t>> wrapped;
  // Wrapping must come before the session copy is wiped on the next line, because it uses the
  // copied key.
  if (reply.sw == kSwOk) wrapped = WrapReply(session, iv, reply);
  vel::SecureWipe(session.key.data(), session.key.size());
  if (reply.sw != kSwOk) return StatusBytes(reply.sw);
  // When the reply cannot be wrapped the host gets 67 00, although the command has already taken
  // effect.
  return wrapped ? *wrapped : StatusBytes(kSwWrongLength);
}
}  // namespace

std::vector<std::uint8_t> TransmitApdu(TokenState& state, const std::uint8_t* apdu,
                                       std::size_t length) {
  try {
    return Respond(state, apdu, length);
  } catch (...) {
    // An exception, such as a failed allocation, becomes 6F 00 here, so the caller still receives
    // a status word.
    return StatusBytes(kSwUnknownError);
  }
}

std::vector<std::uint8_t> ResetToken(TokenState& state) {
  // The key is overwritten explicitly before the whole power-up state is replaced. Afterwards the
  // master file is the current directory and no file, challenge IV, session or purpose is set;
  // PINs with their counters, files and the generation stay.
  vel::SecureWipe(state.power.session.key.data(), state.power.session.key.size());
  state.power = PowerUpState{};
  return std::vector<std::uint8_t>(std::begin(kAnswerToReset), std::end(kAnswerToReset));
}
}  // namespace sim
