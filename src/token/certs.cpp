// Certificate reads and sizes, key-file presence and public-key files, all
// addressed by file identifier inside the application directory.
#include "token/certs.h"

#include <cstring>

#include "card/apdu.h"
#include "card/status.h"
#include "token/containers.h"
#include "token/files.h"
#include "token/guard.h"

namespace vel {
namespace {
// DER tag and length bytes that DerCertSize recognises: the tag must be 30, and the byte after it
// says whether one (81) or two (82) length bytes follow.
constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint8_t kDerLength1 = 0x81;
constexpr std::uint8_t kDerLength2 = 0x82;
constexpr int kCertHeaderRead = 10;
constexpr int kFileIdSize = 2;
constexpr int kModulusCapacity = 128;
constexpr int kExponentCapacity = 4;
// The file holds 3 exponent bytes while the caller's buffer has 4, so the last one keeps the zero
// written before the read.
constexpr int kExponentSize = 3;
constexpr int kModulusOffset = 2;
// Even the longest key stays inside the file buffer: 2 length bytes, 128 of modulus and 3 of
// exponent make 133 of 194.
static_assert(kModulusOffset + kModulusCapacity + kExponentSize <= kPublicKeyFileSize);

bool PathGiven(const std::uint8_t* path, int pathLength) {
  return path != nullptr && pathLength >= kFileIdSize;
}

// Callers check PathGiven first; a path shorter than two bytes would put the result before the
// buffer.
const std::uint8_t* FileIdOf(const std::uint8_t* path, int pathLength) {
  return path + pathLength - kFileIdSize;
}

int SelectApplication(DeviceHandle handle) {
  return SelectPath(handle, kPathApplication, sizeof kPathApplication, nullptr);
}

// Selects 1501 and then the file named by the path's last two bytes.
int SelectKeyFile(DeviceHandle handle, const std::uint8_t* path, int pathLength) {
  // Refused before any command is sent, so a bad path leaves the token's current selection as it
  // was.
  if (!PathGiven(path, pathLength)) return kCardRefused;
  const int status = SelectApplication(handle);
  if (status != kSwSuccess) return status;
  return SelectFileId(handle, FileIdOf(path, pathLength), nullptr);
}

// SelectKeyFile leaves the file selected, which is why the read passes no path and starts at
// offset 0. Every failing status word is folded into -1.
int GetCert(DeviceHandle handle, const std::uint8_t* path, int pathLength,
            std::uint8_t* destination, int count) {
  if (SelectKeyFile(handle, path, pathLength) != kSwSuccess) return kTokenFailed;
  return TokenReadFile(handle, nullptr, 0, 0, destination, count) == kSwSuccess ? kTokenOk
                                                                                : kTokenFailed;
}

int GetCertSize(DeviceHandle handle, const std::uint8_t* path, int pathLength,
                std::uint32_t* size) {
  if (size == nullptr) return kTokenFailed;
  std::uint8_t header[kCertHeaderRead] = {};
  // Ten bytes cover the four that DerCertSize may look at. A file that does not start with a known
  // header still gives success, with a size of 0; that is how a certificate struck out by
  // WriteCertificate reads.
  if (GetCert(handle, path, pathLength, header, kCertHeaderRead) != kTokenOk) return kTokenFailed;
  *size = static_cast<std::uint32_t>(DerCertSize(header));
  return kTokenOk;
}
}  // namespace

// The result counts the header as well as the content: 30 82 03 10 gives 4 + 768 + 16 = 788, and
// 30 81 C8 gives 3 + 200 = 203. The other length forms give 0.
int DerCertSize(const std::uint8_t* der) {
  if (der == nullptr || der[0] != kDerSequence) return 0;
  if (der[1] == kDerLength2) return 4 + 256 * der[2] + der[3];
  if (der[1] == kDerLength1) return 3 + der[2];
  return 0;
}

// Selecting is the whole test, so the file stays selected afterwards, and -1 covers any failed
// selection, not just a missing file.
int TokenFileExists(DeviceHandle handle, const std::uint8_t* path, int pathLength) {
  return SelectKeyFile(handle, path, pathLength) == kSwSuccess ? kTokenOk : kTokenFailed;
}

int TokenReadPublicKey(DeviceHandle handle, const std::uint8_t* path, int pathLength,
                       PublicKeyParts* key) {
  if (!PathGiven(path, pathLength) || key == nullptr || key->Modulus == nullptr ||
      key->Exponent == nullptr)
    return kTokenFailed;
  if (SelectApplication(handle) != kSwSuccess) return kTokenFailed;
  // Cleared before the file is selected, so a failure from here on leaves a zero exponent rather
  // than the caller's old bytes.
  std::memset(key->Exponent, 0, kExponentCapacity);
  int status = SelectFileId(handle, FileIdOf(path, pathLength), nullptr);
  if (status != kSwSuccess) return status;
  std::uint8_t file[kPublicKeyFileSize] = {};
  status = TokenReadFile(handle, nullptr, 0, 0, file, kPublicKeyFileSize);
  if (status != kSwSuccess) return status;

  // A file announcing a longer key than the token holds is no key of this
  // token, and the caller's modulus buffer holds only 128 bytes.
  const int bits = file[0] + 256 * file[1];
  if (bits > kModulusCapacity * 8) return kTokenFailed;
  key->BitLength = static_cast<std::uint32_t>(bits);
  // The exponent follows the modulus directly, so its place depends on the key length: bytes 00 04
  // give 1024 bits, a 128-byte modulus at offset 2 and the exponent at offset 130.
  std::memcpy(key->Modulus, file + kModulusOffset, bits / 8);
  std::memcpy(key->Exponent, file + kModulusOffset + bits / 8, kExponentSize);
  return kTokenOk;
}
}  // namespace vel

VEL_API int VEL_WINAPI Vel_TokenGetCert(DeviceHandle handle, const std::uint8_t* path,
                                        int pathLength, std::uint8_t* destination, int count) {
  return vel::GuardExport(vel::kTokenFailed, [&] {
    return vel::GetCert(handle, path, pathLength, destination, count);
  });
}

VEL_API int VEL_WINAPI Vel_TokenGetCertSize(DeviceHandle handle, const std::uint8_t* path,
                                            int pathLength, std::uint32_t* size) {
  return vel::GuardExport(vel::kTokenFailed,
                          [&] { return vel::GetCertSize(handle, path, pathLength, size); });
}
