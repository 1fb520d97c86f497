// Every call into the system's software provider. The only file of the
// layer that includes the CryptoAPI headers. Each call returns whether it
// succeeded; on failure the provider's error is the thread's last error,
// and LastSoftwareError reads it.
#pragma once
#include <cstdint>

#include "provider/records.h"

namespace vel::software {
std::uint32_t LastSoftwareError();

bool AcquireContext(const char* container, const char* provider, std::uint32_t flags,
                    SoftwareHandle* context);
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
}  // namespace vel::software
