// Vel_CPEncrypt, Vel_CPDecrypt and Vel_CPGenRandom.
#include "provider/crypt.h"

#include <array>
#include <cstring>

#include "card/apdu.h"
#include "provider/blocks.h"
#include "provider/codes.h"
#include "provider/context.h"
#include "provider/entry_points.h"
#include "provider/objects.h"
#include "provider/software.h"
#include "provider/token_work.h"
#include "support/wipe.h"
#include "token/keyops.h"

namespace vel {
namespace {
// Encrypts, decrypts and draws random bytes for a provider context. Session keys and public-key
// encryption go to the software provider, while private-key decryption and random bytes come from
// the token. Each operation resolves its context before its other handles and returns an
// EntryResult, which the exported functions at the end pass on to the caller. DecryptOnToken is
// the shared private-key step: Vel_CPDecrypt reaches it through DecryptWithTokenKey, and session
// key import calls it directly. It takes no lock itself, so its caller must hold the token lock.
constexpr std::size_t kFileIdBytes = 2;  // a reference ends in the file identifier

// Takes the token lock, finds the context's token and gives the lock back:
// the software provider's work needs the token to be there, not the lock.
std::uint32_t CheckTokenPresent(ProviderContext& context) {
  TokenLockHold hold;
  if (!hold.Take()) return kNteFailCode;
  DeviceHandle device = 0;
  return ReachContextToken(context, &device);
}

// A hash handle given to an encryption: none for 0, else a hash of the context.
std::uint32_t CipherHashOf(ProviderHandle handle, const ProviderContext& context,
                           SoftwareHandle* softwareHash) {
  *softwareHash = 0;
  if (handle == 0) return 0;
  const HashRef hash = LookupHash(handle);
  // A missing hash and a hash of another context give the same error, and *softwareHash stays 0
  // for both.
  if (hash == nullptr || !OwnedBy(*hash, context)) return kNteBadHash;
  *softwareHash = hash->SoftwareHash;
  return 0;
}

// The checks run in a fixed order and the first to fail decides the error: context, hash, key,
// kind of key, token, owner of the key, then length. Only length is tested for null here; data,
// null included, goes to the software provider as given.
EntryResult Encrypt(ProviderHandle provider, ProviderHandle keyHandle, ProviderHandle hashHandle,
                    bool final, std::uint32_t flags, std::uint8_t* data, std::uint32_t* length,
                    std::uint32_t bufferLength) {
  const ContextRef context = LookupContext(provider);
  if (context == nullptr) return Failed(kNteBadUid);
  SoftwareHandle softwareHash = 0;
  if (const std::uint32_t error = CipherHashOf(hashHandle, *context, &softwareHash))
    return Failed(error);
  const KeyRef key = LookupKey(keyHandle);
  if (key == nullptr) return Failed(kNteBadKey);
  SoftwareHandle softwareKey = 0;
  if (key->Kind == kKindSessionKey) {
    // A chained encryption needs the token only for its final call.
    if (final)
      if (const std::uint32_t error = CheckTokenPresent(*context)) return Failed(error);
    softwareKey = key->SoftwareKey;
  } else if (key->Kind == kKindTokenKey) {
    if (const std::uint32_t error = CheckTokenPresent(*context)) return Failed(error);
    // Encrypting with a key pair needs just the public half, so the software copy does the work
    // and the token only has to be present.
    softwareKey = key->SoftwarePublicKey;
  } else {
    return Failed(kNteBadKey);
  }
  if (!OwnedBy(*key, *context)) return Failed(kErrorInvalidHandle);
  if (length == nullptr) return Failed(kErrorInvalidParameter);
  if (!software::Encrypt(softwareKey, softwareHash, final, flags, data, length, bufferLength))
    return Failed(software::LastSoftwareError());
  return Succeeded();
}

std::uint32_t DecryptWithTokenKey(ProviderContext& context, const KeyObject& key,
                                  std::uint32_t flags, std::uint8_t* data, std::uint32_t* length) {
  Sha1Function sha1;
  const Sha1Function* oaep = nullptr;
  if (const std::uint32_t error =
          TokenDecryptionPadding(flags, context.SoftwareProvider, &sha1, &oaep))
    return error;
  TokenLockHold hold;
  if (!hold.Take()) return kNteFailCode;
  DeviceHandle device = 0;
  if (const std::uint32_t error = ReachContextToken(context, &device)) return error;
  if (context.Silent != 0 && context.PinVerified == 0) return kNteSilentContext;
  // The message is never longer than the ciphertext it replaces.
  return RunTokenWork(context, TokenWork::PrivateKey, [&] {
    return DecryptOnToken(device, data, *length, key.PrivateKeyRef, key.PrivateKeyNumber, data,
                          *length, length, oaep) == 0
               ? 0
               : kNteBadKey;
  });
}

EntryResult Decrypt(ProviderHandle provider, ProviderHandle keyHandle, ProviderHandle hashHandle,
                    bool final, std::uint32_t flags, std::uint8_t* data, std::uint32_t* length) {
  const ContextRef context = LookupContext(provider);
  if (context == nullptr) return Failed(kNteBadUid);
  SoftwareHandle softwareHash = 0;
  if (const std::uint32_t error = CipherHashOf(hashHandle, *context, &softwareHash))
    return Failed(error);
  KeyRef key;
  if (const std::uint32_t error = FindOwnedKey(keyHandle, *context, &key)) return Failed(error);
  if (length == nullptr || (data == nullptr && *length != 0)) return Failed(kErrorInvalidParameter);
  if (key->Kind == kKindSessionKey) {
    if (final)
      if (const std::uint32_t error = CheckTokenPresent(*context)) return Failed(error);
    if (!software::Decrypt(key->SoftwareKey, softwareHash, final, flags, data, length))
      return Failed(software::LastSoftwareError());
    return Succeeded();
  }
  if (key->Kind == kKindTokenKey)
    return Failed(DecryptWithTokenKey(*context, *key, flags, data, length));
  return Failed(kNteNoKey);
}

// The hold is kept to the end, unlike in the hash functions, since the token itself produces the
// bytes.
EntryResult GenRandom(ProviderHandle provider, std::uint32_t length, std::uint8_t* buffer) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  DeviceHandle device = 0;
  if (const std::uint32_t error = ReachContextToken(*context, &device)) return Failed(error);
  // GetTokenRandom takes an int length. 0x7FFFFFFF still fits, but 0x80000000 would turn negative
  // in the cast.
  if (length > 0x7FFFFFFF) return Failed(kNteNoMemoryCode);
  const int result = GetTokenRandom(device, buffer, static_cast<int>(length));
  return Failed(static_cast<std::uint32_t>(result));
}
}  // namespace

std::uint32_t TokenDecryptionPadding(std::uint32_t flags, SoftwareHandle provider,
                                     Sha1Function* sha1, const Sha1Function** oaep) {
  if ((flags & ~kCryptOaep) != 0) return kNteBadFlags;
  *oaep = nullptr;
  if ((flags & kCryptOaep) == 0) return 0;
  *sha1 = [provider](const std::uint8_t* data, std::size_t length,
                     std::array<std::uint8_t, 20>* digest) {
    return software::Sha1(provider, data, length, digest->data());
  };
  *oaep = sha1;
  return 0;
}

std::uint32_t DecryptOnToken(DeviceHandle device, const std::uint8_t* ciphertext,
                             std::uint32_t ciphertextLength,
                             const std::vector<std::uint8_t>& privateKeyRef, std::uint8_t keyNumber,
                             std::uint8_t* destination, std::uint32_t capacity,
                             std::uint32_t* length, const Sha1Function* oaepSha1) {
  // Only a whole block, and only with a key whose private half is on the token
  // (not a bare public key); no PIN is asked for anything else.
  if (ciphertext == nullptr || ciphertextLength != kSignatureBlockSize ||
      privateKeyRef.size() < kFileIdBytes)
    return kNteFailCode;
  std::uint8_t work[kRsaOutputCapacity] = {};
  int resultLength = 0;
  std::uint32_t error = kNteFailCode;
  std::size_t offset = 0, messageLength = 0;
  if (TokenRsaPrivate(device, privateKeyRef.data(), static_cast<int>(privateKeyRef.size()),
                      keyNumber, ciphertext, static_cast<int>(ciphertextLength), work,
                      &resultLength, nullptr, 0) == 0 &&
      resultLength > 0 && resultLength <= kRsaOutputCapacity &&
      (oaepSha1 != nullptr
           ? DecodeOaepBlock(work, static_cast<std::size_t>(resultLength), *oaepSha1, &offset,
                             &messageLength)
           : DecodeEncryptionBlock(work, static_cast<std::size_t>(resultLength), &offset,
                                   &messageLength)) &&
      messageLength <= capacity) {
    if (messageLength != 0) std::memmove(destination, work + offset, messageLength);
    *length = static_cast<std::uint32_t>(messageLength);
    error = 0;
  }
  SecureWipe(work, sizeof work);
  return error;
}
}  // namespace vel

VEL_API int VEL_WINAPI Vel_CPEncrypt(vel::ProviderHandle provider, vel::ProviderHandle key,
                                     vel::ProviderHandle hash, int final, std::uint32_t flags,
                                     std::uint8_t* data, std::uint32_t* length,
                                     std::uint32_t bufferLength) {
  return vel::RunContextEntryPoint(provider, [&] {
    return vel::Encrypt(provider, key, hash, final != 0, flags, data, length, bufferLength);
  });
}

VEL_API int VEL_WINAPI Vel_CPDecrypt(vel::ProviderHandle provider, vel::ProviderHandle key,
                                     vel::ProviderHandle hash, int final, std::uint32_t flags,
                                     std::uint8_t* data, std::uint32_t* length) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::Decrypt(provider, key, hash, final != 0, flags, data, length); });
}

VEL_API int VEL_WINAPI Vel_CPGenRandom(vel::ProviderHandle provider, std::uint32_t length,
                                       std::uint8_t* buffer) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::GenRandom(provider, length, buffer); });
}
