// Key pairs on the token and session keys in the software provider: the key
// entry points and the steps that key import shares with them.
#pragma once
#include <cstdint>
#include <vector>

#include "provider/records.h"
#include "provider/token_work.h"

namespace vel {
// The bytes of a container record's file reference, within its field.
std::vector<std::uint8_t> PathBytes(const ContainerPath& path);

// The token files of a key pair, from the context's container record, by key
// spec or algorithm (AT_SIGNATURE / CALG_RSA_SIGN, AT_KEYEXCHANGE /
// CALG_RSA_KEYX): references, key numbers, key spec and algorithm. False
// (the key untouched) for anything else.
bool LoadTokenKey(const ProviderContext& context, std::uint32_t keySpecOrAlgorithm, KeyObject* key);
// Reads the key's public-key file: modulus, bit length, exponent. 0, or
// NTE_BAD_KEY when it cannot be read or holds no key of at most 1024 bits.
std::uint32_t ReadTokenPublicKey(DeviceHandle device, KeyObject* key);
// Writing the key's pair: Replace when its public-key file holds a key
// already, else Create.
TokenWork KeyPairWork(DeviceHandle device, const KeyObject& key);
// Imports the key's PUBLICKEYBLOB into the software provider as its software
// public key: 0 or the software provider's error.
std::uint32_t ImportSoftwarePublicKey(const ProviderContext& context, KeyObject* key);
// The PUBLICKEYBLOB of a key record (20 bytes for a key without modulus).
std::vector<std::uint8_t> PublicKeyBlobOf(const KeyObject& key);
// Owner := the context's number; appends the key to its list and stores the
// new handle. 0, or NTE_NO_MEMORY when no handle is left.
std::uint32_t AddKey(const ProviderContext& context, const KeyRef& key, ProviderHandle* handle);
}  // namespace vel
