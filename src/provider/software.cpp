// The software provider calls, one thin function each.
#include "provider/software.h"

#include <windows.h>
#include <wincrypt.h>

namespace vel::software {
static_assert(sizeof(SoftwareHandle) == sizeof(HCRYPTPROV));

std::uint32_t LastSoftwareError() { return GetLastError(); }

bool AcquireContext(const char* container, const char* provider, std::uint32_t flags,
                    SoftwareHandle* context) {
  HCRYPTPROV acquired = 0;
  if (!CryptAcquireContextA(&acquired, container, provider, PROV_RSA_FULL, flags)) return false;
  *context = acquired;
  return true;
}

bool ReleaseContext(SoftwareHandle context) { return CryptReleaseContext(context, 0) != FALSE; }

bool GetUserKey(SoftwareHandle context, std::uint32_t keySpec, SoftwareHandle* key) {
  HCRYPTKEY got = 0;
  if (!CryptGetUserKey(context, keySpec, &got)) return false;
  *key = got;
  return true;
}

bool GenKey(SoftwareHandle context, std::uint32_t algorithm, std::uint32_t flags,
            SoftwareHandle* key) {
  HCRYPTKEY made = 0;
  if (!CryptGenKey(context, algorithm, flags, &made)) return false;
  *key = made;
  return true;
}

bool DestroyKey(SoftwareHandle key) { return CryptDestroyKey(key) != FALSE; }
bool DestroyHash(SoftwareHandle hash) { return CryptDestroyHash(hash) != FALSE; }

bool Encrypt(SoftwareHandle key, SoftwareHandle hash, bool final, std::uint32_t flags,
             std::uint8_t* data, std::uint32_t* length, std::uint32_t capacity) {
  DWORD inOut = *length;
  const BOOL done = CryptEncrypt(key, hash, final ? TRUE : FALSE, flags, data, &inOut, capacity);
  *length = inOut;
  return done != FALSE;
}

bool Decrypt(SoftwareHandle key, SoftwareHandle hash, bool final, std::uint32_t flags,
             std::uint8_t* data, std::uint32_t* length) {
  DWORD inOut = *length;
  const BOOL done = CryptDecrypt(key, hash, final ? TRUE : FALSE, flags, data, &inOut);
  *length = inOut;
  return done != FALSE;
}

bool GetProvParam(SoftwareHandle context, std::uint32_t parameter, std::uint8_t* data,
                  std::uint32_t* length, std::uint32_t flags) {
  DWORD inOut = *length;
  const BOOL done = CryptGetProvParam(context, parameter, data, &inOut, flags);
  *length = inOut;
  return done != FALSE;
}

// ---- calls of the key, hash, signature and encryption entry points
}  // namespace vel::software
