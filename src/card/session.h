// Secure-messaging sessions: host random, session-key derivation with the
// token, and opening and closing of the session record.
#pragma once
#include <cstdint>

#include "card/sm.h"
#include "support/api.h"

namespace vel {
// Key references.
constexpr int kKeyRefUserPin = 1;
constexpr int kKeyRefSoPin = 2;
constexpr int kKeyRefFixed = 3;
constexpr int kSessionKeySize = 16;

// The secret of key reference 3 (a build setting shared with the tokens).
const char* FixedSessionKey();

// Host random from the operating system's generator: 0, or -1 when it fails.
int FillRandom(std::uint8_t* buffer, int count);
// MANAGE SECURITY ENVIRONMENT with a fresh host random, then the key from
// hmac_sha(random, secret). key needs 20 bytes; keyLength gets 16.
int DeriveSessionKey(DeviceHandle handle, int keyReference, const std::uint8_t* secret,
                     int secretLength, std::uint8_t* key, int* keyLength);
// As DeriveSessionKey with a given host random (the callers that draw it first).
int DeriveSessionKeyWith(DeviceHandle handle, int keyReference, const std::uint8_t* hostRandom,
                         const std::uint8_t* secret, int secretLength, std::uint8_t* key,
                         int* keyLength);
// GET CHALLENGE of 8 bytes, then the record filled; untouched on failure.
int OpenSmSession(DeviceHandle handle, SmSession* session, const std::uint8_t* key, int keyLength);
int CloseSmSession(SmSession* session);
}  // namespace vel
