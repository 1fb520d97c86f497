// The PIN-protected token operations: key-pair generation, the private-key
// operation, key import, and file creation and deletion, each run in the PIN
// loop with its own preparation and log lines.
#include "token/keyops.h"

#include <cstring>

#include "card/apdu.h"
#include "card/session.h"
#include "card/status.h"
#include "platform/ui.h"
#include "support/log.h"
#include "support/wipe.h"
#include "token/files.h"
#include "token/guard.h"
#include "token/no_ui.h"
#include "token/pin.h"

namespace vel {
namespace {
constexpr PinLogLines kGenerateLines{"Generator key pair: Begin input the PIN!",
                                     "Generator key pair: End input the PIN! rv=0x"};
constexpr PinLogLines kEchoSignLines{"trade sign echo: begin input the PIN!",
                                     "trade sign echo: end input the PIN! rv=0x"};
constexpr PinLogLines kGeneralSignLines{"general trade sign: begin input the PIN!",
                                        "general trade sign: end input the PIN! rv=0x"};
constexpr PinLogLines kImportLines{"import key: begin input the PIN!",
                                   "import pfx: end input the PIN! rv=0x"};
constexpr PinLogLines kCreateLines{"create bin: begin input the PIN!",
                                   "create bin: end input the PIN! rv=0x"};
constexpr PinLogLines kDeleteLines{"del bin: begin input the PIN!",
                                   "del bin: end input the PIN! rv=0x"};

constexpr int kDeleteChildP1 = 0x02;   // DELETE FILE of an EF of the current directory
constexpr int kSeKeyImport = 5;        // MANAGE SECURITY ENVIRONMENT before the import session
constexpr int kKeyAccessA = 1;
constexpr int kKeyAccessB = 1;
constexpr int kHostRandomSize = 8;
constexpr int kTransactionShown = 1;
constexpr int kExponentBytes = 3;
constexpr int kPrivateKeyParts = 5;

int SelectApplication(DeviceHandle handle) {
  return SelectPath(handle, kPathApplication, sizeof kPathApplication, nullptr) == kSwSuccess
             ? 0
             : -1;
}

// A missing key file is created (PIN-protected); 0 when the file is there.
int EnsureKeyFile(DeviceHandle handle, const std::uint8_t* fileId, int kind) {
  const int status = SelectFileId(handle, fileId, nullptr);
  if (status == kSwFileNotFound) return TokenCreateBin(handle, fileId, 0, kind);
  return status == kSwSuccess ? 0 : -1;
}

int EnsureKeyFiles(DeviceHandle handle, const std::uint8_t* publicId,
                   const std::uint8_t* privateId) {
  const int result = EnsureKeyFile(handle, privateId, kFileKindPrivateKey);
  return result != 0 ? result : EnsureKeyFile(handle, publicId, kFileKindPublicKey);
}

// The public exponent's three bytes (least significant first) as an RSA
// exponent: odd and above 1.
bool UsableExponent(const std::uint8_t* exponent) {
  const std::uint32_t value = exponent[0] | exponent[1] << 8 | exponent[2] << 16;
  return value > 1 && (value & 1) != 0;
}

// Every part of the pair, checked before the first write so that a refused
// import leaves the container's old pair as it was: both halves of the
// token's 1024 bits (which the 320- and 194-byte files are made for), every
// part given, and an exponent the public-key file can hold.
bool ImportableKeyPair(const RsaPrivateParts& privateKey, const PublicKeyParts& publicKey) {
  if (privateKey.BitLength != kTokenModulusBits || publicKey.BitLength != kTokenModulusBits)
    return false;
  const std::uint8_t* parts[] = {privateKey.Prime1,    privateKey.Prime2,
                                 privateKey.Exponent1, privateKey.Exponent2,
                                 privateKey.Coefficient, publicKey.Modulus, publicKey.Exponent};
  for (const std::uint8_t* part : parts)
    if (part == nullptr) return false;
  return UsableExponent(publicKey.Exponent);
}

// The private-key object of a checked 1024-bit key: p, q, d mod (p-1),
// d mod (q-1), q^-1 mod p, 64 bytes each.
void BuildPrivateKeyObject(const RsaPrivateParts& key,
                           std::uint8_t (&object)[kPrivateKeyFileSize]) {
  constexpr int kHalf = kTokenModulusBits / 16;
  static_assert(kHalf * kPrivateKeyParts == kPrivateKeyFileSize);
  const std::uint8_t* parts[kPrivateKeyParts] = {key.Prime1, key.Prime2, key.Exponent1,
                                                 key.Exponent2, key.Coefficient};
  for (int i = 0; i < kPrivateKeyParts; ++i) std::memcpy(object + i * kHalf, parts[i], kHalf);
}

// The 194-byte public-key file of a checked key: bit length, modulus,
// exponent, zeros; written plainly. The bit length is cleared first and the
// chunk holding it written last, so a write cut short leaves a file without a
// key, never a key made of two halves.
int WritePublicKeyFile(DeviceHandle handle, const std::uint8_t* publicId,
                       const PublicKeyParts& key) {
  if (SelectFileId(handle, publicId, nullptr) != kSwSuccess) return -1;
  constexpr int kModulusBytes = kTokenModulusBits / 8;
  std::uint8_t file[kPublicKeyFileSize] = {};
  file[0] = kTokenModulusBits & 0xFF;
  file[1] = kTokenModulusBits >> 8;
  std::memcpy(file + 2, key.Modulus, kModulusBytes);
  std::memcpy(file + 2 + kModulusBytes, key.Exponent, kExponentBytes);
  const std::uint8_t noKey[2] = {};
  int status = TokenWriteFile(handle, nullptr, 0, 0, noKey, sizeof noKey, nullptr);
  if (status == kSwSuccess)
    status = TokenWriteFile(handle, nullptr, 0, kFileChunk, file + kFileChunk,
                            kPublicKeyFileSize - kFileChunk, nullptr);
  if (status == kSwSuccess)
    status = TokenWriteFile(handle, nullptr, 0, 0, file, kFileChunk, nullptr);
  return status == kSwSuccess ? 0 : -1;
}

// The creation command of a file kind, under the session.
int CreateOfKind(DeviceHandle handle, const std::uint8_t* fileId, int size, int kind,
                 SmSession* session) {
  switch (kind) {
    case kFileKindBinary:
      return CreateBinaryFile(handle, fileId, size, session);
    case kFileKindPrivateKey:
      return CreatePrivateKeyFile(handle, fileId, kTokenModulusBits, kKeyAccessA, kKeyAccessB,
                                  session);
    case kFileKindPublicKey:
      return CreatePublicKeyFile(handle, fileId, kTokenModulusBits, session);
    default:
      return kCardRefused;
  }
}
}  // namespace

const std::uint8_t* FileIdOfPath(const std::uint8_t* path, int length) {
  return path != nullptr && length >= 2 ? path + length - 2 : nullptr;
}

int TokenCreateBin(DeviceHandle handle, const std::uint8_t* fileId, int size, int kind) {
  if (fileId == nullptr) return -1;
  return RunWithPin(handle, kCreateLines, nullptr, false, {},
                    [&](const char* pin, int length) {
                      PinSession session;
                      const int status = session.Open(handle, kKeyRefUserPin, nullptr, pin, length);
                      if (status != kSwSuccess) return status;
                      return CreateOfKind(handle, fileId, size, kind, session.get());
                    });
}

int TokenDeleteBin(DeviceHandle handle, const std::uint8_t* fileId) {
  if (fileId == nullptr || SelectApplication(handle) != 0) return -1;
  return RunWithPin(handle, kDeleteLines, nullptr, false, {},
                    [&](const char* pin, int length) {
                      PinSession session;
                      const int status = session.Open(handle, kKeyRefUserPin, nullptr, pin, length);
                      if (status != kSwSuccess) return status;
                      return DeleteFile(handle, kDeleteChildP1, fileId, session.get());
                    });
}
}  // namespace vel

VEL_API int VEL_WINAPI TokenGenKeyPair(DeviceHandle handle, const std::uint8_t* publicPath,
                                       int publicPathLength, const std::uint8_t* privatePath,
                                       int privatePathLength, std::uint32_t keyNumber) {
  using namespace vel;
  return GuardExport(-1, [&] {
    const std::uint8_t* publicId = FileIdOfPath(publicPath, publicPathLength);
    const std::uint8_t* privateId = FileIdOfPath(privatePath, privatePathLength);
    if (publicId == nullptr || privateId == nullptr) return -1;
    const int keyByte = static_cast<int>(keyNumber & 0xFF);
    return RunWithPin(
        handle, kGenerateLines, nullptr, false,
        [&] {
          const int selected = SelectApplication(handle);
          return selected != 0 ? selected : EnsureKeyFiles(handle, publicId, privateId);
        },
        [&](const char* pin, int length) {
          // The wait dialog covers the generation command only, never the PIN dialog.
          WindowRef dialog = nullptr;
          const bool shown = MayShowUi(UiNeed::Notice) && OpenWaitDialog(&dialog) != 0;
          WriteLog("Begin generate the key pair!");
          int status;
          {
            PinSession session;
            status = session.Open(handle, kKeyRefUserPin, nullptr, pin, length);
            if (status == kSwSuccess)
              status = GenerateKeyPair(handle, publicId, privateId, keyByte, session.get());
          }
          WriteLog("End generate the key pair!");
          if (shown) CloseWaitDialog(dialog);
          return status;
        });
  });
}

VEL_API int VEL_WINAPI TokenRsaPrivate(DeviceHandle handle, const std::uint8_t*, int,
                                       int keyNumber, const std::uint8_t* input, int inputLength,
                                       std::uint8_t* output, int* outputLength,
                                       const TransactionInfo* info,
                                       std::uint16_t transactionFlag) {
  using namespace vel;
  return GuardExport(-1, [&] {
    // A block the token cannot take is refused before anyone is asked for the PIN.
    if (input == nullptr || inputLength != kRsaBlockSize || output == nullptr ||
        outputLength == nullptr)
      return -1;
    const bool echo = info != nullptr && transactionFlag == kTransactionShown;
    std::uint8_t result[kRsaOutputCapacity];
    int resultLength = 0;
    const int outcome = RunWithPin(
        handle, echo ? kEchoSignLines : kGeneralSignLines, echo ? info : nullptr, true,
        [&] { return SelectApplication(handle); },
        [&](const char* pin, int length) {
          PinSession session;
          const int status = session.Open(handle, kKeyRefUserPin, nullptr, pin, length);
          if (status != kSwSuccess) return status;
          resultLength = 0;
          return PerformSecurityOperation(handle, keyNumber, input, inputLength, result,
                                          &resultLength, session.get());
        });
    const bool delivered = outcome == 0 && resultLength >= 0 && resultLength <= kRsaOutputCapacity;
    if (delivered) {
      std::memcpy(output, result, static_cast<std::size_t>(resultLength));
      *outputLength = resultLength;
    }
    SecureWipe(result, sizeof result);
    return delivered ? 0 : -1;
  });
}

VEL_API int VEL_WINAPI Vel_TokenImportRsaKeyObj(DeviceHandle handle,
                                                const RsaPrivateParts* privateKey,
                                                const PublicKeyParts* publicKey,
                                                const std::uint8_t* publicPath,
                                                int publicPathLength,
                                                const std::uint8_t* privatePath,
                                                int privatePathLength) {
  using namespace vel;
  return GuardExport(-1, [&] {
    const std::uint8_t* publicId = FileIdOfPath(publicPath, publicPathLength);
    const std::uint8_t* privateId = FileIdOfPath(privatePath, privatePathLength);
    if (privateKey == nullptr || publicKey == nullptr || publicId == nullptr ||
        privateId == nullptr || !ImportableKeyPair(*privateKey, *publicKey))
      return -1;
    std::uint8_t object[kPrivateKeyFileSize] = {};
    BuildPrivateKeyObject(*privateKey, object);
    const int outcome = RunWithPin(
        handle, kImportLines, nullptr, false,
        [&] {
          const int result = SelectApplication(handle);
          return result != 0 ? result : EnsureKeyFiles(handle, publicId, privateId);
        },
        [&](const char* pin, int length) {
          std::uint8_t hostRandom[kHostRandomSize];
          // Without a random nothing is sent: the session would not be fresh.
          if (FillRandom(hostRandom, kHostRandomSize) != 0) return kCardRefused;
          int status = SelectFileId(handle, privateId, nullptr);
          if (status != kSwSuccess) return status;
          status = SetSecurityEnvironment(handle, kSeKeyImport, kKeyRefUserPin, nullptr, 0, 0,
                                          nullptr);
          if (status != kSwSuccess) return status;
          PinSession session;
          status = session.Open(handle, kKeyRefUserPin, hostRandom, pin, length);
          if (status != kSwSuccess) return status;
          return TokenWriteFile(handle, nullptr, 0, 0, object, kPrivateKeyFileSize, session.get());
        });
    SecureWipe(object, sizeof object);
    return outcome != 0 ? outcome : WritePublicKeyFile(handle, publicId, *publicKey);
  });
}
