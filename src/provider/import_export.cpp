// Vel_CPImportKey and Vel_CPExportKey: public keys into the software provider,
// session keys unwrapped by the token and re-wrapped to the software exchange
// pair, key pairs onto the token; public keys and wrapped session keys out.
#include <cstring>
#include <vector>

#include "provider/blobs.h"
#include "provider/blocks.h"
#include "provider/codes.h"
#include "provider/crypt.h"
#include "provider/entry_points.h"
#include "provider/keys.h"
#include "provider/objects.h"
#include "provider/software.h"
#include "support/wipe.h"
#include "token/keyops.h"

namespace vel {
namespace {
// CRYPT_OAEP: a SIMPLEBLOB wrapped with OAEP, decoded as such on the token.
constexpr std::uint32_t kImportFlagBits = kCryptExportable | kCryptNoSalt | kCryptOaep;
// The size of the buffer that holds a session key first in the clear and then wrapped again.
constexpr std::uint32_t kRsaBlock = kSignatureBlockSize;

// Records the key twice: modulus and exponent in the KeyObject, and the whole blob in the software
// provider, which does the actual encrypting.
std::uint32_t ImportPublicKey(const ProviderContext& context, const std::uint8_t* blob,
                              std::uint32_t length, const BlobHeader& header, KeyObject* key) {
  PublicKeyBlobView view{};
  if (const std::uint32_t error = ParsePublicKeyBlob(blob, length, &view)) return error;
  key->Algorithm = header.Algorithm;
  key->ModulusBits = view.BitLength;
  key->Modulus.assign(view.Modulus, view.Modulus + view.ModulusLength);
  key->Exponent.resize(4);
  // The bytes are stored as they lie in memory, least significant first on Windows: 65537
  // (0x00010001) becomes 01 00 01 00.
  std::memcpy(key->Exponent.data(), &view.Exponent, 4);
  // Marked as a token key although nothing is written to the token, so that Encrypt and ExportKey
  // use its SoftwarePublicKey. It cannot decrypt: no PrivateKeyRef is set here, and DecryptOnToken
  // wants at least two bytes of it.
  key->Kind = kKindTokenKey;
  key->KeySpec = header.Algorithm == kCalgRsaSign   ? kKeySpecSignature
                 : header.Algorithm == kCalgRsaKeyx ? kKeySpecExchange
                                                    : kKeySpecNone;
  if (!software::ImportKey(context.SoftwareProvider, blob, length, 0, kCryptExportable,
                           &key->SoftwarePublicKey))
    return software::LastSoftwareError();
  return 0;
}

// The key pair whose private half unwraps a SIMPLEBLOB.
std::uint32_t UnwrappingKey(ProviderHandle handle, const ProviderContext& context, KeyRef* key) {
  if (handle == 0) return kNteNoKey;
  if (const std::uint32_t error = FindOwnedKey(handle, context, key)) return error;
  if ((*key)->Kind != kKindTokenKey) return kNteBadKey;
  // A pair without a modulus counts as no key and is refused before the token is asked to decrypt.
  return (*key)->Modulus.empty() ? kNteNoKey : 0;
}

std::uint32_t ImportSessionKey(ProviderContext& context, const std::uint8_t* blob,
                               std::uint32_t length, const BlobHeader& header,
                               const KeyObject& importKey, std::uint32_t flags, KeyObject* key) {
  const std::uint8_t* wrapped = nullptr;
  std::size_t wrappedLength = 0;
  if (const std::uint32_t error = SimpleBlobKey(blob, length, &wrapped, &wrappedLength))
    return error;
  Sha1Function sha1;
  const Sha1Function* oaep = nullptr;
  if (const std::uint32_t error = TokenDecryptionPadding(flags & kCryptOaep,
                                                         context.SoftwareProvider, &sha1, &oaep))
    return error;
  DeviceHandle device = 0;
  if (const std::uint32_t error = ReachContextToken(context, &device)) return error;
  std::uint8_t sessionKey[kRsaBlock] = {};
  std::uint32_t sessionLength = 0;
  std::uint32_t error = RunTokenWork(context, TokenWork::PrivateKey, [&] {
    return DecryptOnToken(device, wrapped, static_cast<std::uint32_t>(wrappedLength),
                          importKey.PrivateKeyRef, importKey.PrivateKeyNumber, sessionKey,
                          sizeof sessionKey, &sessionLength, oaep)
               ? kNteBadKey
               : 0;
  });
  if (error == 0 && !software::Encrypt(context.SoftwareExchangeKey, 0, true, 0, sessionKey,
                                       &sessionLength, sizeof sessionKey))
    error = software::LastSoftwareError();
  if (error == 0) {
    // Imported with the length of the blob built here, never the caller's.
    const std::vector<std::uint8_t> rewrapped = BuildSimpleBlob(blob, sessionKey, sessionLength);
    if (!software::ImportKey(context.SoftwareProvider, rewrapped.data(),
                             static_cast<std::uint32_t>(rewrapped.size()),
                             context.SoftwareExchangeKey,
                             kCryptNoSalt | (flags & kCryptExportable), &key->SoftwareKey))
      error = software::LastSoftwareError();
  }
  SecureWipe(sessionKey, sizeof sessionKey);
  key->Kind = kKindSessionKey;
  key->KeySpec = kKeySpecNone;
  key->Algorithm = header.Algorithm;
  return error;
}

// The body after the header, decrypted with the import key's session key when given.
std::uint32_t PrivateKeyBody(const std::uint8_t* blob, std::uint32_t length,
                             const KeyObject* importKey, std::vector<std::uint8_t>* body) {
  const std::uint32_t bodyLength = length - static_cast<std::uint32_t>(kBlobHeaderSize);
  if (bodyLength > kPrivateKeyBodyLimit) return kNteBadData;
  body->assign(blob + kBlobHeaderSize, blob + length);
  if (importKey == nullptr) return 0;
  if (importKey->Kind != kKindSessionKey) return kNteBadKey;
  std::uint32_t decrypted = bodyLength;
  if (!software::Decrypt(importKey->SoftwareKey, 0, true, 0, body->data(), &decrypted))
    return software::LastSoftwareError();
  body->resize(decrypted);
  return 0;
}

std::uint32_t ImportPrivateKey(ProviderContext& context, const std::uint8_t* blob,
                               std::uint32_t length, const BlobHeader& header,
                               const KeyObject* importKey, KeyObject* key) {
  DeviceHandle device = 0;
  if (const std::uint32_t error = ReachContextToken(context, &device)) return error;
  std::vector<std::uint8_t> body;
  std::uint32_t error = PrivateKeyBody(blob, length, importKey, &body);
  PrivateKeyMaterial material;
  if (error == 0) error = ParsePrivateKeyBody(body.data(), body.size(), &material);
  SecureWipe(body.data(), body.size());
  if (error != 0) return error;
  LoadTokenKey(context, header.Algorithm, key);
  key->ModulusBits = kTokenModulusBits;
  key->Modulus.assign(material.Modulus, material.Modulus + sizeof material.Modulus);
  key->Exponent.assign(material.Exponent, material.Exponent + sizeof material.Exponent);
  const RsaPrivateParts privateParts = material.PrivateParts();
  const PublicKeyParts publicParts = material.PublicParts();
  const std::uint32_t imported = RunTokenWork(context, KeyPairWork(device, *key), [&] {
    return Vel_TokenImportRsaKeyObj(device, &privateParts, &publicParts, key->PublicKeyRef.data(),
                                    static_cast<int>(key->PublicKeyRef.size()),
                                    key->PrivateKeyRef.data(),
                                    static_cast<int>(key->PrivateKeyRef.size())) == 0
               ? 0
               : kErrorInvalidHandle;
  });
  if (imported != 0) return imported;
  return ImportSoftwarePublicKey(context, key);
}

std::uint32_t ImportByType(ProviderContext& context, TokenLockHold& hold, const std::uint8_t* blob,
                           std::uint32_t length, const BlobHeader& header,
                           ProviderHandle importHandle, std::uint32_t flags, KeyObject* key) {
  switch (header.Type) {
    case kBlobTypePublicKey:
      hold.Release();
      return ImportPublicKey(context, blob, length, header, key);
    case kBlobTypeSimple: {
      KeyRef importKey;
      if (const std::uint32_t error = UnwrappingKey(importHandle, context, &importKey))
        return error;
      return ImportSessionKey(context, blob, length, header, *importKey, flags, key);
    }
    case kBlobTypePrivateKey: {
      KeyRef importKey;
      if (importHandle != 0)
        if (const std::uint32_t error = FindOwnedKey(importHandle, context, &importKey))
          return error;
      // A key of another algorithm names no key files: refused before the token.
      if (header.Algorithm != kCalgRsaSign && header.Algorithm != kCalgRsaKeyx) return kNteBadAlgid;
      return ImportPrivateKey(context, blob, length, header, importKey.get(), key);
    }
    default: return kNteBadType;
  }
}

// A session key made or imported without CRYPT_EXPORTABLE stays where it is,
// whether or not the software provider would let it out.
bool Exportable(const KeyObject& key) {
  std::uint32_t permissions = 0, size = sizeof permissions;
  if (!software::GetKeyParam(key.SoftwareKey, kKpPermissions,
                             reinterpret_cast<std::uint8_t*>(&permissions), &size, 0))
    return true;  // the software provider decides
  return (permissions & kCryptExport) != 0;
}

EntryResult ImportKey(ProviderHandle provider, const std::uint8_t* blob, std::uint32_t length,
                      ProviderHandle importHandle, std::uint32_t flags, ProviderHandle* handle) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  if (flags != 0 && (flags & kImportFlagBits) == 0) return Failed(kNteBadFlags);
  if (handle == nullptr) return Failed(kErrorInvalidParameter);
  BlobHeader header{};
  if (!ReadBlobHeader(blob, length, &header)) return Failed(kNteBadData);
  if (header.Version != kBlobVersion) return Failed(kNteBadVer);
  const KeyRef key = std::make_shared<KeyObject>();
  std::uint32_t error =
      ImportByType(*context, hold, blob, length, header, importHandle, flags, key.get());
  if (error == 0) error = AddKey(*context, key, handle);
  if (error != 0) ReleaseKeyMaterial(*key);
  return Failed(error);
}

EntryResult ExportKey(ProviderHandle provider, ProviderHandle keyHandle,
                      ProviderHandle exchangeHandle, std::uint32_t blobType, std::uint32_t flags,
                      std::uint8_t* blob, std::uint32_t* length) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  hold.Release();
  KeyRef key;
  if (const std::uint32_t error = FindOwnedKey(keyHandle, *context, &key)) return Failed(error);
  if (length == nullptr) return Failed(kErrorInvalidParameter);
  if (blobType == kBlobTypePublicKey) {
    // A session key has no public half to give.
    if (key->Kind == kKindSessionKey) return Failed(kNteBadKey);
    const std::vector<std::uint8_t> built = PublicKeyBlobOf(*key);
    return Failed(
        HandOutBytes(built.data(), static_cast<std::uint32_t>(built.size()), blob, length));
  }
  if (blobType != kBlobTypeSimple) return Failed(kNteBadType);
  if (exchangeHandle == 0) return Failed(kNteNoKey);
  KeyRef exchange;
  if (const std::uint32_t error = FindOwnedKey(exchangeHandle, *context, &exchange))
    return Failed(error);
  if (key->Kind != kKindSessionKey || exchange->Kind != kKindTokenKey) return Failed(kNteBadKey);
  if (!Exportable(*key)) return Failed(kNteBadKeyState);
  if (!software::ExportKey(key->SoftwareKey, exchange->SoftwarePublicKey, blobType, flags, blob,
                           length))
    return Failed(software::LastSoftwareError());
  return Succeeded();
}
}  // namespace
}  // namespace vel

VEL_API int VEL_WINAPI Vel_CPImportKey(vel::ProviderHandle provider, const std::uint8_t* blob,
                                       std::uint32_t length, vel::ProviderHandle importKey,
                                       std::uint32_t flags, vel::ProviderHandle* key) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::ImportKey(provider, blob, length, importKey, flags, key); });
}

VEL_API int VEL_WINAPI Vel_CPExportKey(vel::ProviderHandle provider, vel::ProviderHandle key,
                                       vel::ProviderHandle exchangeKey, std::uint32_t blobType,
                                       std::uint32_t flags, std::uint8_t* blob,
                                       std::uint32_t* length) {
  return vel::RunContextEntryPoint(provider, [&] {
    return vel::ExportKey(provider, key, exchangeKey, blobType, flags, blob, length);
  });
}
