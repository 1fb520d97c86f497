// sign: SHA-1 of the text through CryptoAPI, the PKCS #1 v1.5 block signed
// by the token's private key, and the signature checked against the
// container's public-key file with CryptoAPI.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/tokentool/commands.h"

namespace tokentool {
namespace {
constexpr int kBlockSize = vel::kRsaBlockSize;
constexpr int kSha1Size = 20;
constexpr std::uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                            0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr int kModulusBits = vel::kTokenModulusBits;
constexpr int kModulusBytes = kModulusBits / 8;
constexpr int kModulusAt = 2;
constexpr int kExponentSize = 3;
constexpr DWORD kRsaPublicMagic = 0x31415352;  // "RSA1"

// The software provider and one hash, released together.
struct Crypto {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  HCRYPTKEY key = 0;
  ~Crypto() {
    if (key != 0) CryptDestroyKey(key);
    if (hash != 0) CryptDestroyHash(hash);
    if (provider != 0) CryptReleaseContext(provider, 0);
  }
};

bool HashText(Crypto* crypto, const std::string& text, std::uint8_t* digest) {
  if (!CryptAcquireContextW(&crypto->provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT) ||
      !CryptCreateHash(crypto->provider, CALG_SHA1, 0, 0, &crypto->hash) ||
      !CryptHashData(crypto->hash, reinterpret_cast<const BYTE*>(text.data()),
                     static_cast<DWORD>(text.size()), 0))
    return false;
  DWORD length = kSha1Size;
  return CryptGetHashParam(crypto->hash, HP_HASHVAL, digest, &length, 0) && length == kSha1Size;
}

// 00 01 FF .. FF 00 DigestInfo digest, most significant byte first.
void BuildPkcs1Block(const std::uint8_t* digest, std::uint8_t* block) {
  const int tail = static_cast<int>(sizeof kSha1DigestInfo) + kSha1Size;
  block[0] = 0x00;
  block[1] = 0x01;
  std::memset(block + 2, 0xFF, kBlockSize - 3 - tail);
  block[kBlockSize - tail - 1] = 0x00;
  std::memcpy(block + kBlockSize - tail, kSha1DigestInfo, sizeof kSha1DigestInfo);
  std::memcpy(block + kBlockSize - kSha1Size, digest, kSha1Size);
}

// The public-key file holds the modulus and exponent least significant byte
// first, as the provider's key blobs do.
bool ImportPublicKey(const ModuleApi& api, DeviceHandle handle, const ContainerPath& path,
                     Crypto* crypto) {
  std::uint8_t file[vel::kPublicKeyFileSize] = {};
  if (api.Vel_TokenGetCert(handle, path.Path, path.Length, file, sizeof file) != vel::kTokenOk)
    return false;
  if (file[0] + 256 * file[1] != kModulusBits) return false;
  DWORD exponent = 0;
  for (int i = kExponentSize - 1; i >= 0; --i)
    exponent = (exponent << 8) | file[kModulusAt + kModulusBytes + i];

  std::vector<BYTE> blob(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + kModulusBytes);
  BLOBHEADER header = {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_SIGN};
  RSAPUBKEY rsa = {kRsaPublicMagic, kModulusBits, exponent};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, &rsa, sizeof rsa);
  std::memcpy(blob.data() + sizeof header + sizeof rsa, file + kModulusAt, kModulusBytes);
  return CryptImportKey(crypto->provider, blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                        &crypto->key) != 0;
}
}  // namespace

int CommandSign(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.TokenRsaPrivate, "TokenRsaPrivate") ||
      !HasExport(api.Vel_TokenGetCert, "Vel_TokenGetCert"))
    return kExitFailure;
  Crypto crypto;
  std::uint8_t digest[kSha1Size] = {};
  if (!HashText(&crypto, options.arguments[1], digest)) {
    std::fprintf(stderr, "tokentool: the software provider cannot hash (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return kExitFailure;
  }
  std::uint8_t block[kBlockSize];
  BuildPkcs1Block(digest, block);
  std::reverse(block, block + kBlockSize);

  LockedToken token(api, options.device);
  if (token.Handle() == 0) return kExitFailure;
  ContainerRecord record = {};
  if (!FindContainer(api, token.Handle(), options.arguments[0], &record)) return kExitFailure;
  UserPinFirst pin(api, options, token.Handle());
  if (!pin.Ready()) return kExitFailure;

  std::uint8_t signature[vel::kRsaOutputCapacity] = {};
  int signatureLength = 0;
  if (api.TokenRsaPrivate(token.Handle(), record.SignPrivate.Path, record.SignPrivate.Length,
                          record.SignKeyNumber, block, kBlockSize, signature, &signatureLength,
                          nullptr, 0) != vel::kTokenOk ||
      signatureLength != kBlockSize) {
    std::fprintf(stderr, "tokentool: the token did not sign\n");
    return kExitFailure;
  }
  std::vector<std::uint8_t> shown(signature, signature + kBlockSize);
  std::reverse(shown.begin(), shown.end());
  std::printf("%s\n", Hex(shown.data(), shown.size()).c_str());

  // The token's result is least significant byte first, as CryptoAPI wants it.
  if (!ImportPublicKey(api, token.Handle(), record.SignPublic, &crypto)) {
    std::fprintf(stderr, "tokentool: the container's public key cannot be read\n");
    return kExitFailure;
  }
  if (!CryptVerifySignatureW(crypto.hash, signature, kBlockSize, crypto.key, nullptr, 0)) {
    std::fprintf(stderr, "tokentool: the signature does not verify (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return kExitFailure;
  }
  std::printf("signature verified\n");
  return kExitOk;
}
}  // namespace tokentool
