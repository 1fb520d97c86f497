// Vel_CPSignHash and Vel_CPVerifySignature: the signature block is built here
// from the software provider's hash value and signed by the token; the
// verification is the software provider's.
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "provider/blocks.h"
#include "provider/codes.h"
#include "provider/entry_points.h"
#include "provider/hash_lines.h"
#include "provider/kept_signature.h"
#include "provider/keys.h"
#include "provider/objects.h"
#include "provider/software.h"
#include "provider/token_work.h"
#include "support/log.h"
#include "support/wipe.h"
#include "token/keyops.h"

namespace vel {
namespace {
// Answers a size query and is the smallest buffer SignHash accepts, so both the kept answer and
// the token's path refuse a shorter one.
constexpr std::uint32_t kSignatureLength = kSignatureBlockSize;
// Must not be smaller than kSignatureBlockSize: the hash value is copied to the front of this
// buffer and the block is then built around it in place.
constexpr std::size_t kWorkSize = 256;
constexpr std::uint16_t kTransactionShown = 1;

// The private key of a key spec in the context's container.
struct TokenPrivateKey {
  std::vector<std::uint8_t> path;
  std::uint8_t keyNumber;
};

// Only the two key specs select a key; any other value gives false and leaves *key as it was,
// which SignHash reports as kNteBadAlgid.
bool PrivateKeyFor(const ProviderContext& context, std::uint32_t keySpec, TokenPrivateKey* key) {
  if (keySpec == kAtKeyExchange) {
    *key = {PathBytes(context.Container.ExchPrivate), context.Container.ExchKeyNumber};
  } else if (keySpec == kAtSignature) {
    *key = {PathBytes(context.Container.SignPrivate), context.Container.SignKeyNumber};
  } else {
    return false;
  }
  return true;
}

// Returns 0 or an error. On entry *length is the room at signature, on success the number of bytes
// written; on an error neither is touched. info is null for a plain signature.
std::uint32_t SignHashOnToken(DeviceHandle device, std::uint32_t algorithm,
                              const std::vector<std::uint8_t>& value, const TokenPrivateKey& key,
                              std::uint8_t* signature, std::uint32_t* length,
                              const TransactionInfo* info, std::uint16_t transactionFlag) {
  SignaturePadding padding;
  // An algorithm without a known padding is refused here, before any command reaches the token.
  if (!SignaturePaddingFor(algorithm, &padding)) return kNteBadAlgid;
  std::uint8_t work[kWorkSize] = {};
  // Has to come before the copy, which would otherwise run past the work buffer. A value that fits
  // here can still be refused by the encoder, with the same error.
  if (value.size() > kSignatureBlockSize) return kNteBadHash;
  std::memcpy(work, value.data(), value.size());
  if (!EncodeSignatureBlock(work, value.size(), kSignatureBlockSize, padding)) return kNteBadHash;
  std::uint8_t result[kRsaOutputCapacity] = {};
  int resultLength = 0;
  const int outcome = TokenRsaPrivate(device, key.path.data(), static_cast<int>(key.path.size()),
                                      key.keyNumber, work, static_cast<int>(kSignatureBlockSize),
                                      result, &resultLength, info, transactionFlag);
  // The sign is tested before the cast, so only a positive length is compared with the caller's
  // room. This comparison is what keeps the copy below inside the caller's buffer.
  if (outcome != 0 || resultLength <= 0 || static_cast<std::uint32_t>(resultLength) > *length)
    return kNteFailCode;
  // The token's result goes out as it is: least significant byte first.
  std::memcpy(signature, result, static_cast<std::size_t>(resultLength));
  *length = static_cast<std::uint32_t>(resultLength);
  return 0;
}

// The hash value from the software provider, its size asked first; logged on failure.
std::uint32_t ReadHashValue(const HashObject& hash, std::vector<std::uint8_t>* value) {
  std::uint32_t size = 0;
  // With a null buffer the call only reports the size of the value.
  if (!software::GetHashParam(hash.SoftwareHash, kHpHashVal, nullptr, &size, 0)) {
    // Read before WriteLog, since anything that runs in between could replace the thread's last
    // error.
    const std::uint32_t error = software::LastSoftwareError();
    WriteLog("M_SignHash-2305-Err:0x%X!", error);
    return error;
  }
  try {
    // The extra byte keeps data() non-null even for a size of 0; a null pointer would turn the
    // next read into another size query. For a 20-byte hash the vector has 21 bytes here and is
    // cut back to 20 below.
    value->assign(size + 1, 0);
  } catch (const std::bad_alloc&) {
    WriteLog("M_SignHash-2303-Err:0x%X!", kNteNoMemoryCode);
    return kNteNoMemoryCode;
  }
  if (!software::GetHashParam(hash.SoftwareHash, kHpHashVal, value->data(), &size, 0)) {
    const std::uint32_t error = software::LastSoftwareError();
    WriteLog("M_SignHash-2305-Err:0x%X!", error);
    WriteLog("SignHash-2301-Err:0x%X!", error);
    return error;
  }
  // Drops the extra byte. The exact size matters, because it sets how much is padded and is part
  // of the key of the kept signature.
  value->resize(size);
  return 0;
}

// A steady clock, so that setting the system time neither ages nor renews a kept signature. The
// number has no meaning as a date; it only compares with other values from this function.
std::uint64_t MonotonicMilliseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The flag counts only when it is the whole of flags; with another bit set the hash's own
// algorithm is used. The lookup of a kept signature and the signing both go through here, so they
// agree on the padding.
std::uint32_t PaddingAlgorithm(const HashObject& hash, std::uint32_t flags) {
  return flags == kCryptNoHashOid ? kCalgSsl3ShaMd5 : hash.Algorithm;
}

// Everything that can change the signature bytes is in the key. The same hash value signed with
// the exchange key, for instance, is not found when the signature key is asked for.
SignatureKey KeyOf(const ProviderContext& context, std::uint32_t keySpec, std::uint32_t algorithm,
                   const std::vector<std::uint8_t>& value) {
  return {context.SerialNumber, context.ContainerName, keySpec, algorithm, value};
}

// The signature of exactly this key and hash value made moments ago, copied
// out without a dialog or a token command. Only where the token would be
// asked for nothing else: a live context allowed to sign, its own hash, a
// buffer that takes it, and a value that may be signed as it is.
bool AnswerFromKeptSignature(ProviderHandle provider, ProviderHandle handle,
                             std::uint32_t keySpec, std::uint32_t flags, std::uint8_t* signature,
                             std::uint32_t* length) {
  const ContextRef context = LookupContext(provider);
  // TornDown is tested because a handle can outlive its context's place in the list. A silent
  // context without a verified PIN is left to SignHash, which reports the error.
  if (context == nullptr || context->TornDown || (context->Silent != 0 && context->PinVerified == 0))
    return false;
  const HashRef hash = LookupHash(handle);
  // A failed check is no error here. It sends the call down the full path, which checks again and
  // picks the error code; a size query with a null signature takes that route too.
  if (hash == nullptr || !OwnedBy(*hash, *context) || signature == nullptr || length == nullptr ||
      *length < kSignatureLength)
    return false;
  std::vector<std::uint8_t> value;
  std::unique_ptr<TransactionInfo> lines;
  std::vector<std::uint8_t> kept;
  // The order matters: the value is read first because both the check of the lines and the key of
  // the kept signature are made from it.
  if (!software::HashValue(hash->SoftwareHash, &value) ||
      LinesForSignature(*hash, value, &lines) != 0 ||
      !FindKeptSignature(KeyOf(*context, keySpec, PaddingAlgorithm(*hash, flags), value),
                         MonotonicMilliseconds(), &kept) ||
      kept.size() > *length)
    return false;
  std::memcpy(signature, kept.data(), kept.size());
  *length = static_cast<std::uint32_t>(kept.size());
  // Clears the local copy before the vector gives its memory back.
  SecureWipe(kept.data(), kept.size());
  return true;
}

// Tries the kept signature first, then checks context, PIN state, token, hash and buffer in that
// order. A mere size query therefore also fails when the token cannot be reached or the hash is
// not the context's.
EntryResult SignHash(ProviderHandle provider, ProviderHandle handle, std::uint32_t keySpec,
                     std::uint32_t flags, std::uint8_t* signature, std::uint32_t* length) {
  WriteLog("Begin of the SignHash!");
  if (AnswerFromKeptSignature(provider, handle, keySpec, flags, signature, length)) {
    WriteLog("End of the SignHash-2300");
    return Succeeded();
  }
  // The lock stays taken to the end: through the PIN dialog and the token's work.
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  // A silent context may not show a dialog, so without a verified PIN it stops before the token is
  // reached.
  if (context->Silent != 0 && context->PinVerified == 0) {
    WriteLog("SignHash-2304!");
    return Failed(kNteSilentContext);
  }
  DeviceHandle device = 0;
  if (const std::uint32_t error = ReachContextToken(*context, &device)) {
    WriteLog("SignHash-2306!");
    return Failed(error);
  }
  HashRef hash;
  if (const std::uint32_t error = FindOwnedHash(handle, *context, &hash)) return Failed(error);
  if (length == nullptr) return Failed(kErrorInvalidParameter);
  // The size query ends here, before the hash value is read and before anything is signed.
  if (signature == nullptr) {
    *length = kSignatureLength;
    return Succeeded();
  }
  // The needed size is written back with the error, so the caller can repeat the call with a
  // larger buffer.
  if (*length < kSignatureLength) {
    *length = kSignatureLength;
    return Failed(kErrorMoreData);
  }
  std::vector<std::uint8_t> value;
  if (const std::uint32_t error = ReadHashValue(*hash, &value)) return Failed(error);
  const std::uint32_t algorithm = PaddingAlgorithm(*hash, flags);
  TokenPrivateKey key{};
  std::unique_ptr<TransactionInfo> lines;
  // Lines are shown only for the value they were taken with; a hash that
  // lost them, or holds text that cannot be shown, is never signed.
  std::uint32_t error = LinesForSignature(*hash, value, &lines);
  // Runs only if the lines were accepted, so the first error is the one reported.
  if (error == 0 && !PrivateKeyFor(*context, keySpec, &key)) error = kNteBadAlgid;
  if (error == 0) {
    // The presence of lines picks both the PIN rule here and the flag handed to the token below;
    // the two must stay in step.
    const TokenWork work =
        lines != nullptr ? TokenWork::TransactionSignature : TokenWork::PrivateKey;
    // The PIN rule is in force only while the lambda runs, and its result decides whether a PIN
    // given to the context is spent. The lambda must therefore return 0 only for a finished
    // signature.
    error = RunTokenWork(*context, work, [&] {
      return SignHashOnToken(device, algorithm, value, key, signature, length, lines.get(),
                             lines != nullptr ? kTransactionShown : 0);
    });
  }
  if (error != 0) {
    WriteLog("SignHash-2302-Err:0x%X!", error);
    WriteLog("SignHash-2301-Err:0x%X!", error);
    return Failed(error);
  }
  // Reached only after success, when *length is already the token's actual length. The key is
  // built just as AnswerFromKeptSignature builds it, or the entry would never be found.
  KeepSignature(KeyOf(*context, keySpec, algorithm, value), signature, *length,
                MonotonicMilliseconds());
  WriteLog("End of the SignHash-2300");
  return Succeeded();
}

// Works on the software provider's copies of the hash and the public key; the token signs but
// takes no part in verifying.
EntryResult VerifySignature(ProviderHandle provider, ProviderHandle hashHandle,
                            const std::uint8_t* signature, std::uint32_t length,
                            ProviderHandle keyHandle, const wchar_t* description,
                            std::uint32_t flags) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  // The token lock is needed only to open the context, so other token work need not wait for the
  // verification.
  hold.Release();
  if (keyHandle == 0) return Failed(kNteNoKey);
  KeyRef key;
  if (const std::uint32_t error = FindOwnedKey(keyHandle, *context, &key)) return Failed(error);
  // A session key is symmetric and has no public half to verify with.
  if (key->Kind == kKindSessionKey) return Failed(kNteBadKey);
  const HashRef hash = LookupHash(hashHandle);
  if (hash == nullptr) return Failed(kNteBadHash);
  // A signature that does not match and a call that fails both come back as false; only the error
  // code tells them apart.
  if (!software::VerifySignature(hash->SoftwareHash, signature, length, key->SoftwarePublicKey,
                                 description, flags))
    return Failed(software::LastSoftwareError());
  return Succeeded();
}
}  // namespace
}  // namespace vel

// The description parameter has no name because it is ignored: it never enters the signed block.
VEL_API int VEL_WINAPI Vel_CPSignHash(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                      std::uint32_t keySpec, const wchar_t*, std::uint32_t flags,
                                      std::uint8_t* signature, std::uint32_t* length) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::SignHash(provider, hash, keySpec, flags, signature, length); });
}

// Unlike in signing, the description is passed on to the software provider.
VEL_API int VEL_WINAPI Vel_CPVerifySignature(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                             const std::uint8_t* signature, std::uint32_t length,
                                             vel::ProviderHandle publicKey,
                                             const wchar_t* description, std::uint32_t flags) {
  return vel::RunContextEntryPoint(provider, [&] {
    return vel::VerifySignature(provider, hash, signature, length, publicKey, description, flags);
  });
}
