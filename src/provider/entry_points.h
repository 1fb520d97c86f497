// The provider's CryptoSPI entry points, exported under the maker prefix
// (stdcall, undecorated through the .def file).
#pragma once
#include <cstdint>

#include "provider/records.h"
#include "support/api.h"

// Contexts.
VEL_API int VEL_WINAPI Vel_CPAcquireContext(vel::ProviderHandle* provider, const char* container,
                                            std::uint32_t flags, const void* providerTable);
VEL_API int VEL_WINAPI Vel_CPReleaseContext(vel::ProviderHandle provider, std::uint32_t flags);

// Provider parameters.
VEL_API int VEL_WINAPI Vel_CPGetProvParam(vel::ProviderHandle provider, std::uint32_t parameter,
                                          std::uint8_t* data, std::uint32_t* length,
                                          std::uint32_t flags);
VEL_API int VEL_WINAPI Vel_CPSetProvParam(vel::ProviderHandle provider, std::uint32_t parameter,
                                          const std::uint8_t* data, std::uint32_t flags);

// ---- keys, hashes, signatures, encryption and random
// Keys.
VEL_API int VEL_WINAPI Vel_CPGenKey(vel::ProviderHandle provider, std::uint32_t algorithm,
                                    std::uint32_t flags, vel::ProviderHandle* key);
VEL_API int VEL_WINAPI Vel_CPGetUserKey(vel::ProviderHandle provider, std::uint32_t keySpec,
                                        vel::ProviderHandle* key);
VEL_API int VEL_WINAPI Vel_CPDestroyKey(vel::ProviderHandle provider, vel::ProviderHandle key);
VEL_API int VEL_WINAPI Vel_CPSetKeyParam(vel::ProviderHandle provider, vel::ProviderHandle key,
                                         std::uint32_t parameter, const std::uint8_t* data,
                                         std::uint32_t flags);
VEL_API int VEL_WINAPI Vel_CPGetKeyParam(vel::ProviderHandle provider, vel::ProviderHandle key,
                                         std::uint32_t parameter, std::uint8_t* data,
                                         std::uint32_t* length, std::uint32_t flags);
VEL_API int VEL_WINAPI Vel_CPDuplicateKey(vel::ProviderHandle provider, vel::ProviderHandle key,
                                          std::uint32_t* reserved, std::uint32_t flags,
                                          vel::ProviderHandle* copy);
VEL_API int VEL_WINAPI Vel_CPDeriveKey(vel::ProviderHandle provider, std::uint32_t algorithm,
                                       vel::ProviderHandle hash, std::uint32_t flags,
                                       vel::ProviderHandle* key);

// Key import and export.
VEL_API int VEL_WINAPI Vel_CPImportKey(vel::ProviderHandle provider, const std::uint8_t* blob,
                                       std::uint32_t length, vel::ProviderHandle importKey,
                                       std::uint32_t flags, vel::ProviderHandle* key);
// Gives out a public key blob, or a session key wrapped in a simple blob; another blob type is
// refused. exchangeKey counts only for the simple blob, where it must name a public key or key
// pair of the same context, whose public half does the wrapping. length must not be null.
VEL_API int VEL_WINAPI Vel_CPExportKey(vel::ProviderHandle provider, vel::ProviderHandle key,
                                       vel::ProviderHandle exchangeKey, std::uint32_t blobType,
                                       std::uint32_t flags, std::uint8_t* blob,
                                       std::uint32_t* length);

// Hashes and signatures.
VEL_API int VEL_WINAPI Vel_CPCreateHash(vel::ProviderHandle provider, std::uint32_t algorithm,
                                        vel::ProviderHandle key, std::uint32_t flags,
                                        vel::ProviderHandle* hash);
// The hash must belong to this context. After success the handle is off the list and its software
// hash destroyed, so it must not be used again. An unknown handle and a handle of another context
// give different errors.
VEL_API int VEL_WINAPI Vel_CPDestroyHash(vel::ProviderHandle provider, vel::ProviderHandle hash);
// Can be called repeatedly to feed a hash piece by piece. A piece recognised as transaction text
// also has its display lines kept with the hash, in place of earlier ones; if that fails, the
// piece is not hashed.
VEL_API int VEL_WINAPI Vel_CPHashData(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                      const std::uint8_t* data, std::uint32_t length,
                                      std::uint32_t flags);
// Feeds a session key to the hash inside the software provider, so the caller needs no access to
// the key bytes. A key pair is refused with ERROR_INVALID_HANDLE.
VEL_API int VEL_WINAPI Vel_CPHashSessionKey(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                            vel::ProviderHandle key, std::uint32_t flags);
// data comes without a length: how many bytes are read depends on parameter, so the buffer must be
// as large as that parameter calls for.
VEL_API int VEL_WINAPI Vel_CPSetHashParam(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                          std::uint32_t parameter, const std::uint8_t* data,
                                          std::uint32_t flags);
// length works both ways: the size of data going in, the size of the value coming out. It is
// required even when data is null, which is how CryptoAPI callers ask for the size.
VEL_API int VEL_WINAPI Vel_CPGetHashParam(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                          std::uint32_t parameter, std::uint8_t* data,
                                          std::uint32_t* length, std::uint32_t flags);
// The copy continues from the source's hash state under a handle of its own, which must be
// destroyed separately. It starts without the source's transaction lines.
VEL_API int VEL_WINAPI Vel_CPDuplicateHash(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                           std::uint32_t* reserved, std::uint32_t flags,
                                           vel::ProviderHandle* copy);
VEL_API int VEL_WINAPI Vel_CPSignHash(vel::ProviderHandle provider, vel::ProviderHandle hash,
                                      std::uint32_t keySpec, const wchar_t* description,
                                      std::uint32_t flags, std::uint8_t* signature,
                                      std::uint32_t* length);
VEL_API int VEL_WINAPI Vel_CPVerifySignature(vel::ProviderHandle provider,
                                             vel::ProviderHandle hash,
                                             const std::uint8_t* signature, std::uint32_t length,
                                             vel::ProviderHandle publicKey,
                                             const wchar_t* description, std::uint32_t flags);

// Encryption, decryption and random.
VEL_API int VEL_WINAPI Vel_CPEncrypt(vel::ProviderHandle provider, vel::ProviderHandle key,
                                     vel::ProviderHandle hash, int final, std::uint32_t flags,
                                     std::uint8_t* data, std::uint32_t* length,
                                     std::uint32_t bufferLength);
// Works in place: data holds ciphertext going in and plaintext coming out, and *length changes
// from one size to the other. With a session key, final stays 0 until the last piece. With a key
// pair, one call must bring the whole 128-byte block; 64 bytes, for example, are refused.
VEL_API int VEL_WINAPI Vel_CPDecrypt(vel::ProviderHandle provider, vel::ProviderHandle key,
                                     vel::ProviderHandle hash, int final, std::uint32_t flags,
                                     std::uint8_t* data, std::uint32_t* length);
// Fills buffer with length bytes from the token's generator, so the token has to be present. A
// length above 0x7FFFFFFF is refused before the generator is asked.
VEL_API int VEL_WINAPI Vel_CPGenRandom(vel::ProviderHandle provider, std::uint32_t length,
                                       std::uint8_t* buffer);
