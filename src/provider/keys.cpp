// Vel_CPGenKey, Vel_CPGetUserKey, Vel_CPDestroyKey, Vel_CPDuplicateKey and
// Vel_CPDeriveKey, with the token key steps they share with key import.
#include "provider/keys.h"

#include <cstring>
#include <new>

#include "provider/blobs.h"
#include "provider/codes.h"
#include "provider/context.h"
#include "provider/entry_points.h"
#include "provider/objects.h"
#include "provider/software.h"
#include "support/log.h"
#include "token/certs.h"
#include "token/keyops.h"

namespace vel {
namespace {
// GenKey refuses nonzero flags that share no bit with this mask or the next: 0x08 fails both,
// while a length of 1024 in the upper half, 0x04000000, passes through the second.
constexpr std::uint32_t kGenKeyFlagBits = 0x57;
constexpr std::uint32_t kGenKeyLengthBits = 0x04004600;
// Compared with the upper 16 bits of the flags, where the caller may state a key length; 0 there
// means none was stated.
constexpr std::uint32_t kTokenKeyLengthFlag = 1024;
constexpr std::uint32_t kModulusCapacity = kTokenModulusBits / 8;
constexpr std::uint32_t kExponentCapacity = 4;
// AES needs the AES provider as the delegate; elsewhere it fails there.
constexpr std::uint32_t kSessionAlgorithms[] = {kCalgDes,    kCalgRc2,    kCalg3Des,  kCalg3Des112,
                                                kCalgRc4,    kCalgAes128, kCalgAes192, kCalgAes256};

// Accepts the same four values as LoadTokenKey, and GetUserKey depends on that. Extend both
// together.
bool IsTokenKeySpec(std::uint32_t value) {
  return value == kAtKeyExchange || value == kAtSignature || value == kCalgRsaSign ||
         value == kCalgRsaKeyx;
}

bool IsSessionAlgorithm(std::uint32_t algorithm) {
  for (std::uint32_t accepted : kSessionAlgorithms)
    if (algorithm == accepted) return true;
  return false;
}

// A token key pair generated into the context's container.
std::uint32_t GenerateTokenKeyPair(ProviderContext& context, std::uint32_t keySpec,
                                   KeyObject* key) {
  DeviceHandle device = 0;
  // From here to the import each step needs the one before: the device, the file references, the
  // pair on the token, its public half read back, and that half in the software provider.
  if (const std::uint32_t error = ReachContextToken(context, &device)) return error;
  if (!LoadTokenKey(context, keySpec, key)) return kNteBadAlgid;
  // A failed generation fails the call: a key without its public half is no key.
  const std::uint32_t generated = RunTokenWork(context, KeyPairWork(device, *key), [&] {
    // One key number serves both halves, since LoadTokenKey gives the public and private key the
    // same one.
    return TokenGenKeyPair(device, key->PublicKeyRef.data(),
                           static_cast<int>(key->PublicKeyRef.size()), key->PrivateKeyRef.data(),
                           static_cast<int>(key->PrivateKeyRef.size()), key->PublicKeyNumber) == 0
               ? 0
               : kNteFailCode;
  });
  if (generated != 0) return generated;
  // The generation call returns only a status, so the modulus and exponent have to be read from
  // the new public-key file. When this or the import fails, the call fails although the token
  // already holds the new pair.
  if (const std::uint32_t error = ReadTokenPublicKey(device, key)) return error;
  if (const std::uint32_t error = ImportSoftwarePublicKey(context, key)) return error;
  // Set last, so a failure in any earlier step leaves the flag as it was.
  context.PinVerified = 1;
  return 0;
}

// May fail after the software key exists; the handle is then already in the record, and GenKey's
// cleanup destroys it.
std::uint32_t GenerateSessionKey(const ProviderContext& context, std::uint32_t algorithm,
                                 std::uint32_t flags, KeyObject* key) {
  if (!software::GenKey(context.SoftwareProvider, algorithm, flags, &key->SoftwareKey))
    return software::LastSoftwareError();
  std::uint32_t permissions = 0, size = sizeof permissions;
  if (!software::GetKeyParam(key->SoftwareKey, kKpPermissions,
                             reinterpret_cast<std::uint8_t*>(&permissions), &size, 0))
    return software::LastSoftwareError();
  // Kept in the record because GetParameter answers permission queries from there and does not ask
  // the software provider.
  key->Permissions = permissions;
  key->Kind = kKindSessionKey;
  key->KeySpec = kKeySpecNone;
  key->Algorithm = algorithm;
  return 0;
}

// A key pair on the token, or a session key of the software provider: the
// lock is given back before the software provider works, kept through the token's.
std::uint32_t GenerateKey(ProviderContext& context, TokenLockHold& hold, std::uint32_t algorithm,
                          std::uint32_t flags, KeyObject* key) {
  if (IsTokenKeySpec(algorithm)) {
    // Flags of 0x04000001 give 0x0400, which is 1024 and accepted. Flags of 0x08000001 pass
    // GenKey's mask test through their low bit, but give 2048 and are refused here.
    const std::uint32_t length = flags >> 16;
    if (length != 0 && length != kTokenKeyLengthFlag) {
      WriteLog("GenKeyPair-1002-Flag:%d!", static_cast<int>(flags));
      return kNteBadFlags;
    }
    const std::uint32_t error = GenerateTokenKeyPair(context, algorithm, key);
    if (error != 0) WriteLog("T_GenKeyPair-1003-Err:0x%X!", error);
    return error;
  }
  // Nothing after this point touches the token, so other callers need not wait for the software
  // provider.
  hold.Release();
  if (!IsSessionAlgorithm(algorithm)) return kNteBadAlgid;
  const std::uint32_t error = GenerateSessionKey(context, algorithm, flags, key);
  if (error != 0) WriteLog("M_GenKeyPair-1003-Err:0x%X!", error);
  return error;
}

// The flags are checked before any lock is taken, and the handle pointer only after the context
// has proved valid, so a bad context is reported first.
EntryResult GenKey(ProviderHandle provider, std::uint32_t algorithm, std::uint32_t flags,
                   ProviderHandle* handle) {
  WriteLog("Begin of GenKeyPair!");
  if (flags != 0 && (flags & kGenKeyFlagBits) == 0 && (flags & kGenKeyLengthBits) == 0) {
    WriteLog("GenKeyPair-1002-Flags:%d!", static_cast<int>(flags));
    return Failed(kErrorInvalidParameter);
  }
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) {
    WriteLog("GenKeyPair-1005-Err:0x%X!", error);
    return Failed(error);
  }
  if (handle == nullptr) return Failed(kErrorInvalidParameter);
  KeyRef key;
  // Running out of memory is turned into a logged kNteNoMemoryCode here, while the context is
  // already open.
  try {
    key = std::make_shared<KeyObject>();
  } catch (const std::bad_alloc&) {
    WriteLog("GenKeyPair-1003-Err:0x%X!", kNteNoMemoryCode);
    return Failed(kNteNoMemoryCode);
  }
  std::uint32_t error = GenerateKey(*context, hold, algorithm, flags, key.get());
  // Listing comes last, so a key becomes reachable by handle only when it is complete.
  if (error == 0) error = AddKey(*context, key, handle);
  if (error != 0) {
    // The record was not listed on this path, so no other thread can be using the handles that are
    // destroyed here. The caller's handle is not written either.
    ReleaseKeyMaterial(*key);
    WriteLog("GenKeyPair failed!-1001");
    return Failed(error);
  }
  WriteLog("End of GenKeyPair successfully!-1000");
  return Succeeded();
}

EntryResult GetUserKey(ProviderHandle provider, std::uint32_t keySpec, ProviderHandle* handle) {
  if (!IsTokenKeySpec(keySpec)) return Failed(kErrorInvalidParameter);
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  if (handle == nullptr) return Failed(kErrorInvalidParameter);
  DeviceHandle device = 0;
  if (const std::uint32_t error = ReachContextToken(*context, &device)) return Failed(error);
  const KeyRef key = std::make_shared<KeyObject>();
  // The result can be ignored, since IsTokenKeySpec has already limited keySpec to values that
  // LoadTokenKey accepts.
  LoadTokenKey(*context, keySpec, key.get());
  // Both halves must be on the token; a nonzero result for either file ends in kNteNoKey. The
  // early return needs no cleanup, as the record owns no software handle yet.
  for (const std::vector<std::uint8_t>* path : {&key->PublicKeyRef, &key->PrivateKeyRef})
    if (TokenFileExists(device, path->data(), static_cast<int>(path->size())) != 0)
      return Failed(kNteNoKey);
  std::uint32_t error = ReadTokenPublicKey(device, key.get());
  if (error == 0) error = ImportSoftwarePublicKey(*context, key.get());
  if (error == 0) error = AddKey(*context, key, handle);
  // Covers an import that succeeded before AddKey failed: the software public key would otherwise
  // stay open with nothing referring to it.
  if (error != 0) ReleaseKeyMaterial(*key);
  return Failed(error);
}

EntryResult DestroyKey(ProviderHandle provider, ProviderHandle handle) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  // OpenContext was needed to validate the context; the rest works on records and software
  // handles, without the token.
  hold.Release();
  KeyRef key;
  if (const std::uint32_t error = FindOwnedKey(handle, *context, &key)) return Failed(error);
  if (key->Kind != kKindSessionKey && key->Kind != kKindTokenKey) return Failed(kNteBadKey);
  // Destroying a key pair's handle never touches the token.
  if (!UnlinkKey(ListOf(*key), *key)) return Failed(kNteBadKey);
  // Comes after the unlinking, so the key can no longer be found by its handle when its material
  // goes. The local reference keeps the record itself alive until the return.
  ReleaseKeyMaterial(*key);
  return Succeeded();
}

// A key pair's copy: every field in new buffers and its own software public key.
std::uint32_t CopyTokenKey(const KeyObject& source, KeyObject* copy) {
  *copy = source;
  // The plain copy has taken over the source's handles. They must be cleared before anything can
  // fail, or the cleanup in DuplicateKey would destroy the software keys that the source still
  // uses.
  copy->SoftwareKey = 0;
  copy->SoftwarePublicKey = 0;
  copy->Handle = 0;
  if (source.SoftwarePublicKey != 0 &&
      !software::DuplicateKey(source.SoftwarePublicKey, nullptr, 0, &copy->SoftwarePublicKey))
    return software::LastSoftwareError();
  return 0;
}

// A session key is duplicated with the caller's reserved and flags values; a token key ignores
// them and gets a second record for the same token files. Any other kind ends in kNteNoKey.
EntryResult DuplicateKey(ProviderHandle provider, ProviderHandle handle, std::uint32_t* reserved,
                         std::uint32_t flags, ProviderHandle* copyHandle) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  hold.Release();
  KeyRef source;
  if (const std::uint32_t error = FindOwnedKey(handle, *context, &source)) return Failed(error);
  if (copyHandle == nullptr) return Failed(kErrorInvalidParameter);
  const KeyRef copy = std::make_shared<KeyObject>();
  std::uint32_t error = 0;
  if (source->Kind == kKindSessionKey) {
    *copy = *source;
    // Cleared before the duplication for the same reason as in CopyTokenKey: a failure must not
    // release the source's key.
    copy->Handle = 0;
    copy->SoftwareKey = 0;
    if (!software::DuplicateKey(source->SoftwareKey, reserved, flags, &copy->SoftwareKey))
      error = software::LastSoftwareError();
  } else if (source->Kind == kKindTokenKey) {
    error = CopyTokenKey(*source, copy.get());
  } else {
    return Failed(kNteNoKey);
  }
  if (error == 0) error = AddKey(*context, copy, copyHandle);
  if (error != 0) ReleaseKeyMaterial(*copy);
  return Failed(error);
}

// The algorithm is passed on without a check against kSessionAlgorithms, so the software provider
// decides what it accepts. The hash must belong to the same context as the new key.
EntryResult DeriveKey(ProviderHandle provider, std::uint32_t algorithm, ProviderHandle hashHandle,
                      std::uint32_t flags, ProviderHandle* handle) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  hold.Release();
  HashRef hash;
  if (const std::uint32_t error = FindOwnedHash(hashHandle, *context, &hash)) return Failed(error);
  if (handle == nullptr) return Failed(kErrorInvalidParameter);
  const KeyRef key = std::make_shared<KeyObject>();
  if (!software::DeriveKey(context->SoftwareProvider, algorithm, hash->SoftwareHash, flags,
                           &key->SoftwareKey))
    return Failed(software::LastSoftwareError());
  key->Kind = kKindSessionKey;
  key->KeySpec = kKeySpecNone;
  key->Algorithm = algorithm;
  // AddKey picks the list from the kind, which is why the fields above are filled in first.
  const std::uint32_t error = AddKey(*context, key, handle);
  if (error != 0) ReleaseKeyMaterial(*key);
  return Failed(error);
}
}  // namespace

std::vector<std::uint8_t> PathBytes(const ContainerPath& path) {
  // A recorded length is held within the field: a negative one gives an empty result, and one
  // larger than Path is cut to the size of Path.
  const int length = path.Length < 0 ? 0 : path.Length;
  const int bounded = length < static_cast<int>(sizeof path.Path) ? length : sizeof path.Path;
  return std::vector<std::uint8_t>(path.Path, path.Path + bounded);
}

// Uses the container record only and does not ask the token, so success does not mean that the
// files exist. GetUserKey checks that separately.
bool LoadTokenKey(const ProviderContext& context, std::uint32_t keySpecOrAlgorithm,
                  KeyObject* key) {
  const ContainerRecord& record = context.Container;
  if (keySpecOrAlgorithm == kAtSignature || keySpecOrAlgorithm == kCalgRsaSign) {
    key->PublicKeyRef = PathBytes(record.SignPublic);
    key->PrivateKeyRef = PathBytes(record.SignPrivate);
    key->PublicKeyNumber = key->PrivateKeyNumber = record.SignKeyNumber;
    // Both ways of naming the pair end in the same spec and algorithm, so later code needs to
    // compare only one form.
    key->KeySpec = kKeySpecSignature;
    key->Algorithm = kCalgRsaSign;
  } else if (keySpecOrAlgorithm == kAtKeyExchange || keySpecOrAlgorithm == kCalgRsaKeyx) {
    key->PublicKeyRef = PathBytes(record.ExchPublic);
    key->PrivateKeyRef = PathBytes(record.ExchPrivate);
    key->PublicKeyNumber = key->PrivateKeyNumber = record.ExchKeyNumber;
    key->KeySpec = kKeySpecExchange;
    key->Algorithm = kCalgRsaKeyx;
  } else {
    return false;
  }
  key->Kind = kKindTokenKey;
  return true;
}

// Reads into local buffers and changes the key only after all checks passed, so a failed read
// leaves the record as it was.
std::uint32_t ReadTokenPublicKey(DeviceHandle device, KeyObject* key) {
  std::vector<std::uint8_t> modulus(kModulusCapacity, 0), exponent(kExponentCapacity, 0);
  PublicKeyParts parts{0, modulus.data(), exponent.data()};
  if (TokenReadPublicKey(device, key->PublicKeyRef.data(),
                         static_cast<int>(key->PublicKeyRef.size()), &parts) != 0)
    return kNteBadKey;
  // A file that announces more than the token's key size is not a key of this token.
  if (parts.BitLength == 0 || parts.BitLength > kTokenModulusBits) return kNteBadKey;
  // Rounds up to whole bytes: 1024 and 1023 bits both give 128, 1016 gives 127. The limit checked
  // above means this can only keep or shorten the buffer.
  modulus.resize((parts.BitLength + 7) / 8);
  key->ModulusBits = parts.BitLength;
  key->Modulus = std::move(modulus);
  key->Exponent = std::move(exponent);
  return 0;
}

// Reads into a throwaway record, so the caller's key keeps its fields. Any read failure counts as
// no key, which gives Create.
TokenWork KeyPairWork(DeviceHandle device, const KeyObject& key) {
  KeyObject probe;
  probe.PublicKeyRef = key.PublicKeyRef;
  return ReadTokenPublicKey(device, &probe) == 0 ? TokenWork::Replace : TokenWork::Create;
}

std::vector<std::uint8_t> PublicKeyBlobOf(const KeyObject& key) {
  // The record's modulus always holds (bits + 7) / 8 bytes.
  const std::uint32_t bits = key.Modulus.empty() ? 0 : key.ModulusBits;
  // The key's own exponent: an imported public key need not have 65537.
  std::uint32_t exponent = kRsaExponent;
  // Taken in host byte order; a record with fewer than four exponent bytes keeps the default.
  if (key.Exponent.size() >= sizeof exponent) std::memcpy(&exponent, key.Exponent.data(), sizeof exponent);
  return BuildPublicKeyBlob(key.Algorithm, bits, key.Modulus.data(), exponent);
}

// Gives the token key a software counterpart that holds the public half only; the blob is built
// from the modulus and exponent in the record, so ReadTokenPublicKey has to run first.
std::uint32_t ImportSoftwarePublicKey(const ProviderContext& context, KeyObject* key) {
  const std::vector<std::uint8_t> blob = PublicKeyBlobOf(*key);
  if (!software::ImportKey(context.SoftwareProvider, blob.data(),
                           static_cast<std::uint32_t>(blob.size()), 0, kCryptExportable,
                           &key->SoftwarePublicKey))
    return software::LastSoftwareError();
  return 0;
}

std::uint32_t AddKey(const ProviderContext& context, const KeyRef& key, ProviderHandle* handle) {
  // Set before the append, because a listed key can be found at once and FindOwnedKey compares
  // this field.
  key->Owner = context.ContextNumber;
  const ProviderHandle added = AppendKey(ListOf(*key), key);
  // The caller's handle stays unwritten here, and the caller must release the key's material.
  if (added == 0) return kNteNoMemoryCode;
  *handle = added;
  return 0;
}
}  // namespace vel

// The result goes to key only on success, through AddKey.
VEL_API int VEL_WINAPI Vel_CPGenKey(vel::ProviderHandle provider, std::uint32_t algorithm,
                                    std::uint32_t flags, vel::ProviderHandle* key) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::GenKey(provider, algorithm, flags, key); });
}

VEL_API int VEL_WINAPI Vel_CPGetUserKey(vel::ProviderHandle provider, std::uint32_t keySpec,
                                        vel::ProviderHandle* key) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::GetUserKey(provider, keySpec, key); });
}

VEL_API int VEL_WINAPI Vel_CPDestroyKey(vel::ProviderHandle provider, vel::ProviderHandle key) {
  return vel::RunContextEntryPoint(provider, [&] { return vel::DestroyKey(provider, key); });
}

// The copy is a key of its own with its own handle, so each of the two has to be destroyed.
VEL_API int VEL_WINAPI Vel_CPDuplicateKey(vel::ProviderHandle provider, vel::ProviderHandle key,
                                          std::uint32_t* reserved, std::uint32_t flags,
                                          vel::ProviderHandle* copy) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::DuplicateKey(provider, key, reserved, flags, copy); });
}

VEL_API int VEL_WINAPI Vel_CPDeriveKey(vel::ProviderHandle provider, std::uint32_t algorithm,
                                       vel::ProviderHandle hash, std::uint32_t flags,
                                       vel::ProviderHandle* key) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::DeriveKey(provider, algorithm, hash, flags, key); });
}
