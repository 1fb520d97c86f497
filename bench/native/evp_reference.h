// The work of Cal3DES mode 3 and of CAPDUtoSM (case 3, encrypted data) done
// with OpenSSL's EVP interface, the baseline of the primitives' benchmark.
// The ciphers are fetched once; every call sets its keys up afresh, as the
// module's own functions do.
#pragma once
#include <cstdint>

namespace bench {
// Loads the providers and fetches the ciphers; false when one is missing.
bool EvpReady();

// Two-key triple-DES CBC encryption of whole blocks.
void EvpCbcEncrypt(const std::uint8_t* in, std::uint8_t* out, int length, const std::uint8_t* key16,
                   const std::uint8_t* iv);

// The protected form of a plain case-3 command (header, Lc, data) under the
// 16-byte session key and IV, as CAPDUtoSM sends it; returns its length.
int EvpWrapCommand(const std::uint8_t* command, const std::uint8_t* key16, const std::uint8_t* iv,
                   std::uint8_t* output);
}  // namespace bench
