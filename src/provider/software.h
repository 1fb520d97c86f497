// Every call into the system's software provider. The only file of the
// layer that includes the CryptoAPI headers. Each call returns whether it
// succeeded; on failure the provider's error is the thread's last error,
// and LastSoftwareError reads it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "provider/records.h"

namespace vel::software {
std::uint32_t LastSoftwareError();

bool AcquireContext(const char* container, const char* provider, std::uint32_t type,
                    std::uint32_t flags, SoftwareHandle* context);
bool ReleaseContext(SoftwareHandle context);
bool GetUserKey(SoftwareHandle context, std::uint32_t keySpec, SoftwareHandle* key);
bool GenKey(SoftwareHandle context, std::uint32_t algorithm, std::uint32_t flags,
            SoftwareHandle* key);
bool DestroyKey(SoftwareHandle key);
bool DestroyHash(SoftwareHandle hash);
// In place: length holds the data length in and out; capacity is the buffer's size.
bool Encrypt(SoftwareHandle key, SoftwareHandle hash, bool final, std::uint32_t flags,
             std::uint8_t* data, std::uint32_t* length, std::uint32_t capacity);
bool Decrypt(SoftwareHandle key, SoftwareHandle hash, bool final, std::uint32_t flags,
             std::uint8_t* data, std::uint32_t* length);
bool GetProvParam(SoftwareHandle context, std::uint32_t parameter, std::uint8_t* data,
                  std::uint32_t* length, std::uint32_t flags);

// ---- calls of the key, hash, signature and encryption entry points
bool GetKeyParam(SoftwareHandle key, std::uint32_t parameter, std::uint8_t* data,
                 std::uint32_t* length, std::uint32_t flags);
bool SetKeyParam(SoftwareHandle key, std::uint32_t parameter, const std::uint8_t* data,
                 std::uint32_t flags);
bool DuplicateKey(SoftwareHandle key, std::uint32_t* reserved, std::uint32_t flags,
                  SoftwareHandle* copy);
bool DeriveKey(SoftwareHandle context, std::uint32_t algorithm, SoftwareHandle hash,
               std::uint32_t flags, SoftwareHandle* key);
bool ImportKey(SoftwareHandle context, const std::uint8_t* blob, std::uint32_t length,
               SoftwareHandle wrappingKey, std::uint32_t flags, SoftwareHandle* key);
bool ExportKey(SoftwareHandle key, SoftwareHandle wrappingKey, std::uint32_t blobType,
               std::uint32_t flags, std::uint8_t* blob, std::uint32_t* length);
bool CreateHash(SoftwareHandle context, std::uint32_t algorithm, SoftwareHandle key,
                std::uint32_t flags, SoftwareHandle* hash);
bool HashData(SoftwareHandle hash, const std::uint8_t* data, std::uint32_t length,
              std::uint32_t flags);
bool HashSessionKey(SoftwareHandle hash, SoftwareHandle key, std::uint32_t flags);
bool SetHashParam(SoftwareHandle hash, std::uint32_t parameter, const std::uint8_t* data,
                  std::uint32_t flags);
bool GetHashParam(SoftwareHandle hash, std::uint32_t parameter, std::uint8_t* data,
                  std::uint32_t* length, std::uint32_t flags);
bool DuplicateHash(SoftwareHandle hash, std::uint32_t* reserved, std::uint32_t flags,
                   SoftwareHandle* copy);
// SHA-1 of length bytes at data (none for 0) into 20 bytes at digest, made in
// the software provider's context.
bool Sha1(SoftwareHandle provider, const std::uint8_t* data, std::size_t length,
          std::uint8_t* digest);
// The hash's value (HP_HASHVAL); false when the software provider gives none.
bool HashValue(SoftwareHandle hash, std::vector<std::uint8_t>* value);
bool VerifySignature(SoftwareHandle hash, const std::uint8_t* signature, std::uint32_t length,
                     SoftwareHandle publicKey, const wchar_t* description, std::uint32_t flags);
}  // namespace vel::software
