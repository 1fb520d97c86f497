// The hash entry points: every hash lives in the software provider; hashing
// transaction text into a fresh hash also keeps its display lines, bound to
// the value the hash has right after it.
#include <memory>
#include <new>
#include <vector>

#include "provider/codes.h"
#include "provider/entry_points.h"
#include "provider/hash_lines.h"
#include "provider/objects.h"
#include "provider/software.h"
#include "provider/transaction.h"
#include "support/log.h"

namespace vel {
namespace {
// The software key a new hash is keyed with: none for handle 0, else the
// session key's.
std::uint32_t HashKeyOf(ProviderHandle handle, const ProviderContext& context,
                        SoftwareHandle* softwareKey) {
  *softwareKey = 0;
  // No key was asked for: this is success, and the 0 set above stands for an unkeyed hash.
  if (handle == 0) return 0;
  KeyRef key;
  if (const std::uint32_t error = FindOwnedKey(handle, context, &key)) return error;
  // The line below reads SoftwareKey, which belongs to session keys; a key pair keeps its software
  // half in SoftwarePublicKey and cannot key a hash.
  if (key->Kind != kKindSessionKey) return kNteBadKey;
  *softwareKey = key->SoftwareKey;
  return 0;
}

// Builds the hash in two halves: the HashObject that the handle names, and the software hash that
// does the computing. *handle is written only after both exist and the object is on the list, so a
// failure leaves it untouched.
EntryResult CreateHash(ProviderHandle provider, std::uint32_t algorithm, ProviderHandle keyHandle,
                       std::uint32_t flags, ProviderHandle* handle) {
  WriteLog("Begin of CreateHash!");
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) {
    WriteLog("CreateHash-2105-Err:0x%X!", error);
    return Failed(error);
  }
  // The rest works in the software provider only, so the token lock goes back now and does not
  // keep other processes waiting. The other hash functions below do the same right after
  // OpenContext.
  hold.Release();
  if (handle == nullptr) return Failed(kErrorInvalidParameter);
  HashRef hash;
  // Caught here so that the failure gets its own log line; DuplicateHash, which logs nothing, lets
  // the exception travel on.
  try {
    hash = std::make_shared<HashObject>();
  } catch (const std::bad_alloc&) {
    WriteLog("CreateHash-2103-Err:0x%X!", kNteNoMemoryCode);
    return Failed(kNteNoMemoryCode);
  }
  SoftwareHandle softwareKey = 0;
  if (const std::uint32_t error = HashKeyOf(keyHandle, *context, &softwareKey))
    return Failed(error);
  if (!software::CreateHash(context->SoftwareProvider, algorithm, softwareKey, flags,
                            &hash->SoftwareHash)) {
    // Read into a local before the log call, so that logging cannot change the error that is
    // returned.
    const std::uint32_t error = software::LastSoftwareError();
    WriteLog("M_CreateHash-2105-Err:0x%X!", error);
    return Failed(error);
  }
  hash->Algorithm = algorithm;
  // Ties the hash to its context for the ownership checks of later calls.
  hash->Owner = context->ContextNumber;
  const ProviderHandle added = AppendHash(hash);
  if (added == 0) {
    // Without a handle the caller could not destroy the software hash later, so it is given back
    // here.
    software::DestroyHash(hash->SoftwareHash);
    return Failed(kNteNoMemoryCode);
  }
  *handle = added;
  WriteLog("End of CreateHash-2100");
  return Succeeded();
}

EntryResult DestroyHash(ProviderHandle provider, ProviderHandle handle) {
  WriteLog("Begin of DestroyHash!");
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) {
    WriteLog("DestroyHash-2115-Err:0x%X!", error);
    return Failed(error);
  }
  hold.Release();
  const HashRef hash = LookupHash(handle);
  if (hash == nullptr) {
    WriteLog("D_DestroyHash-2115-Err:0x%X!", kNteBadHash);
    return Failed(kNteBadHash);
  }
  if (!OwnedBy(*hash, *context)) {
    WriteLog("DestroyHash-2112-Err:0x%X!", kErrorInvalidHandle);
    return Failed(kErrorInvalidHandle);
  }
  DropLines(*hash);
  if (!UnlinkHash(*hash)) {
    WriteLog("D_DestroyHash-2115-Err:0x%X!", kNteFailCode);
    return Failed(kNteFailCode);
  }
  software::DestroyHash(hash->SoftwareHash);
  WriteLog("End of DestroyHash-2110");
  return Succeeded();
}

// The verdict on the data of a fresh hash's one call, with its lines: 0, or
// NTE_NO_MEMORY (logged).
std::uint32_t ReadTransactionLines(const std::uint8_t* data, std::uint32_t length,
                                   HashLines* state, std::unique_ptr<TransactionInfo>* lines) {
  try {
    *lines = std::make_unique<TransactionInfo>();
  } catch (const std::bad_alloc&) {
    WriteLog("HashData-2203-Err:0x%X!", kNteNoMemoryCode);
    return kNteNoMemoryCode;
  }
  switch (ParseTransactionText(data, length, lines->get())) {
    case TransactionVerdict::Plain: *state = HashLines::Plain; break;
    case TransactionVerdict::Shown: *state = HashLines::Shown; break;
    case TransactionVerdict::Unshowable: *state = HashLines::Unshowable; break;
  }
  return 0;
}

// The value the hash has now, read from a duplicate so that the hash takes
// more data; false when the software provider cannot give it.
bool CurrentHashValue(SoftwareHandle hash, std::vector<std::uint8_t>* value) {
  SoftwareHandle copy = 0;
  if (!software::DuplicateHash(hash, nullptr, 0, &copy)) return false;
  const bool read = software::HashValue(copy, value);
  software::DestroyHash(copy);
  return read;
}

EntryResult HashData(ProviderHandle provider, ProviderHandle handle, const std::uint8_t* data,
                     std::uint32_t length, std::uint32_t flags) {
  WriteLog("Begin of HashData!");
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) {
    WriteLog("HashData-2205-Err:0x%X!", error);
    return Failed(error);
  }
  hold.Release();
  HashRef hash;
  if (const std::uint32_t error = FindOwnedHash(handle, *context, &hash)) {
    WriteLog("HashData-2202-Err:0x%X!", error);
    return Failed(error);
  }
  // Only the one call on a fresh hash may give lines; they are kept once the
  // software provider has taken the data.
  const bool fresh = BeginHashing(*hash);
  HashLines state = HashLines::Plain;
  std::unique_ptr<TransactionInfo> lines;
  if (fresh)
    if (const std::uint32_t error = ReadTransactionLines(data, length, &state, &lines))
      return Failed(error);
  if (!software::HashData(hash->SoftwareHash, data, length, flags)) {
    const std::uint32_t error = software::LastSoftwareError();
    WriteLog("M_HashData-2205-Err:0x%X!", error);
    return Failed(error);
  }
  if (fresh) {
    std::vector<std::uint8_t> value;
    // Lines that cannot be bound to the value are never shown for it.
    if (state == HashLines::Shown && !CurrentHashValue(hash->SoftwareHash, &value))
      state = HashLines::Lost;
    EndFreshHashing(*hash, state, std::move(lines), std::move(value));
  }
  WriteLog("End of HashData-2200");
  return Succeeded();
}

EntryResult HashSessionKey(ProviderHandle provider, ProviderHandle handle, ProviderHandle keyHandle,
                           std::uint32_t flags) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  hold.Release();
  HashRef hash;
  if (const std::uint32_t error = FindOwnedHash(handle, *context, &hash)) return Failed(error);
  KeyRef key;
  if (const std::uint32_t error = FindOwnedKey(keyHandle, *context, &key)) return Failed(error);
  if (key->Kind != kKindSessionKey) return Failed(kErrorInvalidHandle);
  const bool fresh = BeginHashing(*hash);
  if (!software::HashSessionKey(hash->SoftwareHash, key->SoftwareKey, flags))
    return Failed(software::LastSoftwareError());
  if (fresh) EndFreshHashing(*hash, HashLines::Plain, nullptr, {});
  return Succeeded();
}

EntryResult SetHashParam(ProviderHandle provider, ProviderHandle handle, std::uint32_t parameter,
                         const std::uint8_t* data, std::uint32_t flags) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  hold.Release();
  HashRef hash;
  if (const std::uint32_t error = FindOwnedHash(handle, *context, &hash)) return Failed(error);
  // A value set by the caller is no value the lines were shown for.
  const bool fresh = parameter == kHpHashVal && BeginHashing(*hash);
  if (!software::SetHashParam(hash->SoftwareHash, parameter, data, flags))
    return Failed(software::LastSoftwareError());
  if (fresh) EndFreshHashing(*hash, HashLines::Plain, nullptr, {});
  return Succeeded();
}

EntryResult GetHashParam(ProviderHandle provider, ProviderHandle handle, std::uint32_t parameter,
                         std::uint8_t* data, std::uint32_t* length, std::uint32_t flags) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  hold.Release();
  HashRef hash;
  if (const std::uint32_t error = FindOwnedHash(handle, *context, &hash)) return Failed(error);
  // Only length is insisted on. A null data goes through, since that is the usual way to ask for
  // the size.
  if (length == nullptr) return Failed(kErrorInvalidParameter);
  if (!software::GetHashParam(hash->SoftwareHash, parameter, data, length, flags))
    return Failed(software::LastSoftwareError());
  return Succeeded();
}

EntryResult DuplicateHash(ProviderHandle provider, ProviderHandle handle, std::uint32_t* reserved,
                          std::uint32_t flags, ProviderHandle* copyHandle) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  hold.Release();
  HashRef source;
  if (const std::uint32_t error = FindOwnedHash(handle, *context, &source)) return Failed(error);
  if (copyHandle == nullptr) return Failed(kErrorInvalidParameter);
  // The copy carries the source's lines and the value they are bound to.
  const HashRef copy = std::make_shared<HashObject>();
  if (!software::DuplicateHash(source->SoftwareHash, reserved, flags, &copy->SoftwareHash))
    return Failed(software::LastSoftwareError());
  copy->Algorithm = source->Algorithm;
  copy->Owner = source->Owner;
  CopyLines(*source, *copy);
  const ProviderHandle added = AppendHash(copy);
  if (added == 0) {
    software::DestroyHash(copy->SoftwareHash);
    return Failed(kNteNoMemoryCode);
  }
  *copyHandle = added;
  return Succeeded();
}
}  // namespace
}  // namespace vel

VEL_API int VEL_WINAPI Vel_CPCreateHash(vel::ProviderHandle provider, std::uint32_t algorithm,
                                        vel::ProviderHandle key, std::uint32_t flags,
                                        vel::ProviderHandle* hash) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::CreateHash(provider, algorithm, key, flags, hash); });
}

VEL_API int VEL_WINAPI Vel_CPDestroyHash(vel::ProviderHandle provider, vel::ProviderHandle hash) {
  return vel::RunContextEntryPoint(provider, [&] { return vel::DestroyHash(provider, hash); });
}

VEL_API int VEL_WINAPI Vel_CPHashData(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                      const std::uint8_t* data, std::uint32_t length,
                                      std::uint32_t flags) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::HashData(provider, hash, data, length, flags); });
}

VEL_API int VEL_WINAPI Vel_CPHashSessionKey(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                            vel::ProviderHandle key, std::uint32_t flags) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::HashSessionKey(provider, hash, key, flags); });
}

VEL_API int VEL_WINAPI Vel_CPSetHashParam(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                          std::uint32_t parameter, const std::uint8_t* data,
                                          std::uint32_t flags) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::SetHashParam(provider, hash, parameter, data, flags); });
}

VEL_API int VEL_WINAPI Vel_CPGetHashParam(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                          std::uint32_t parameter, std::uint8_t* data,
                                          std::uint32_t* length, std::uint32_t flags) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::GetHashParam(provider, hash, parameter, data, length, flags); });
}

VEL_API int VEL_WINAPI Vel_CPDuplicateHash(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                           std::uint32_t* reserved, std::uint32_t flags,
                                           vel::ProviderHandle* copy) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::DuplicateHash(provider, hash, reserved, flags, copy); });
}
