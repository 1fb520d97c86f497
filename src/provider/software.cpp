// The software provider calls, one thin function each.
#include "provider/software.h"

#include <windows.h>
#include <wincrypt.h>

#include "provider/codes.h"
#include "support/log.h"

namespace vel::software {
// Handles travel as SoftwareHandle through the whole layer. HCRYPTPROV, HCRYPTKEY and HCRYPTHASH
// are all pointer-sized integers, so this one check covers the three of them in 32-bit and 64-bit
// builds.
static_assert(sizeof(SoftwareHandle) == sizeof(HCRYPTPROV));
// The values the layer uses without the headers are the headers' own.
static_assert(kNteBadData == static_cast<std::uint32_t>(NTE_BAD_DATA));
// The NTE_ macros are signed HRESULT values, negative as numbers; the cast compares them by their
// bits.
static_assert(kNteBadHashState == static_cast<std::uint32_t>(NTE_BAD_HASH_STATE));
static_assert(kNteExists == static_cast<std::uint32_t>(NTE_EXISTS));
static_assert(kNteBadKeyset == static_cast<std::uint32_t>(NTE_BAD_KEYSET));
static_assert(kNteSilentContext == static_cast<std::uint32_t>(NTE_SILENT_CONTEXT));
static_assert(kProvRsaAes == PROV_RSA_AES);
static_assert(kNteBadKeyState == static_cast<std::uint32_t>(NTE_BAD_KEY_STATE));
static_assert(kCryptExport == CRYPT_EXPORT);

// A failure the software provider gives no error for is still a failure.
std::uint32_t LastSoftwareError() {
  // Call this straight after the failed call, as later system calls may overwrite the value. A 0
  // must not get out: ReadHashValue returns this result, and its caller would take 0 for success
  // and go on to sign without a hash value.
  const DWORD error = GetLastError();
  if (error != 0) return error;
  WriteLog("Software provider failed without an error: 0x%X!", kNteFailCode);
  return kNteFailCode;
}

// The handle lands in a local first, so *context changes only on success. The functions below that
// hand out a key or a hash keep the same rule. The caller owns the result and gives it back
// through ReleaseContext.
bool AcquireContext(const char* container, const char* provider, std::uint32_t type,
                    std::uint32_t flags, SoftwareHandle* context) {
  HCRYPTPROV acquired = 0;
  if (!CryptAcquireContextA(&acquired, container, provider, type, flags)) return false;
  *context = acquired;
  return true;
}

// The second argument is reserved and has to be 0.
bool ReleaseContext(SoftwareHandle context) { return CryptReleaseContext(context, 0) != FALSE; }

// The handle is the caller's to give back with DestroyKey, even though the key pair itself stays
// in the container.
bool GetUserKey(SoftwareHandle context, std::uint32_t keySpec, SoftwareHandle* key) {
  HCRYPTKEY got = 0;
  if (!CryptGetUserKey(context, keySpec, &got)) return false;
  *key = got;
  return true;
}

// The upper 16 bits of flags carry the key length: 0x08000001 asks for 0x0800 = 2048 bits, with
// the low bit making the key exportable.
bool GenKey(SoftwareHandle context, std::uint32_t algorithm, std::uint32_t flags,
            SoftwareHandle* key) {
  HCRYPTKEY made = 0;
  if (!CryptGenKey(context, algorithm, flags, &made)) return false;
  *key = made;
  return true;
}

bool DestroyKey(SoftwareHandle key) { return CryptDestroyKey(key) != FALSE; }
bool DestroyHash(SoftwareHandle hash) { return CryptDestroyHash(hash) != FALSE; }

// The length is written back on failure too, since it then tells the size needed. Sixteen bytes
// under AES-CBC with final set grow to 32 through padding: with a capacity of 16 the call fails
// and *length becomes 32.
bool Encrypt(SoftwareHandle key, SoftwareHandle hash, bool final, std::uint32_t flags,
             std::uint8_t* data, std::uint32_t* length, std::uint32_t capacity) {
  DWORD inOut = *length;
  const BOOL done = CryptEncrypt(key, hash, final ? TRUE : FALSE, flags, data, &inOut, capacity);
  *length = inOut;
  return done != FALSE;
}

// Takes no capacity, because the plain text is never longer than the encrypted data it replaces.
bool Decrypt(SoftwareHandle key, SoftwareHandle hash, bool final, std::uint32_t flags,
             std::uint8_t* data, std::uint32_t* length) {
  DWORD inOut = *length;
  const BOOL done = CryptDecrypt(key, hash, final ? TRUE : FALSE, flags, data, &inOut);
  *length = inOut;
  return done != FALSE;
}

// A null data pointer asks for the size only. *length is read first in any case, so length must
// not be null.
bool GetProvParam(SoftwareHandle context, std::uint32_t parameter, std::uint8_t* data,
                  std::uint32_t* length, std::uint32_t flags) {
  DWORD inOut = *length;
  const BOOL done = CryptGetProvParam(context, parameter, data, &inOut, flags);
  *length = inOut;
  return done != FALSE;
}

// ---- calls of the key, hash, signature and encryption entry points
static_assert(sizeof(std::uint32_t) == sizeof(DWORD));

bool GetKeyParam(SoftwareHandle key, std::uint32_t parameter, std::uint8_t* data,
                 std::uint32_t* length, std::uint32_t flags) {
  DWORD inOut = *length;
  const BOOL done = CryptGetKeyParam(key, parameter, data, &inOut, flags);
  *length = inOut;
  return done != FALSE;
}

// There is no length argument: the software provider derives the size from the parameter, so data
// must hold as many bytes as that parameter calls for.
bool SetKeyParam(SoftwareHandle key, std::uint32_t parameter, const std::uint8_t* data,
                 std::uint32_t flags) {
  return CryptSetKeyParam(key, parameter, data, flags) != FALSE;
}

// The cast is covered by the size check on DWORD above. The copy has a life of its own and needs
// its own DestroyKey.
bool DuplicateKey(SoftwareHandle key, std::uint32_t* reserved, std::uint32_t flags,
                  SoftwareHandle* copy) {
  HCRYPTKEY made = 0;
  if (!CryptDuplicateKey(key, reinterpret_cast<DWORD*>(reserved), flags, &made)) return false;
  *copy = made;
  return true;
}

// Deriving finishes the hash, so no more data can be added to it afterwards.
bool DeriveKey(SoftwareHandle context, std::uint32_t algorithm, SoftwareHandle hash,
               std::uint32_t flags, SoftwareHandle* key) {
  HCRYPTKEY made = 0;
  if (!CryptDeriveKey(context, algorithm, hash, flags, &made)) return false;
  *key = made;
  return true;
}

// wrappingKey is 0 when the blob is not encrypted, as with a plain public key.
bool ImportKey(SoftwareHandle context, const std::uint8_t* blob, std::uint32_t length,
               SoftwareHandle wrappingKey, std::uint32_t flags, SoftwareHandle* key) {
  HCRYPTKEY made = 0;
  if (!CryptImportKey(context, blob, length, wrappingKey, flags, &made)) return false;
  *key = made;
  return true;
}

bool ExportKey(SoftwareHandle key, SoftwareHandle wrappingKey, std::uint32_t blobType,
               std::uint32_t flags, std::uint8_t* blob, std::uint32_t* length) {
  DWORD inOut = *length;
  const BOOL done = CryptExportKey(key, wrappingKey, blobType, flags, blob, &inOut);
  *length = inOut;
  return done != FALSE;
}

// key is 0 except for keyed algorithms such as HMAC.
bool CreateHash(SoftwareHandle context, std::uint32_t algorithm, SoftwareHandle key,
                std::uint32_t flags, SoftwareHandle* hash) {
  HCRYPTHASH made = 0;
  if (!CryptCreateHash(context, algorithm, key, flags, &made)) return false;
  *hash = made;
  return true;
}

bool HashData(SoftwareHandle hash, const std::uint8_t* data, std::uint32_t length,
              std::uint32_t flags) {
  return CryptHashData(hash, data, length, flags) != FALSE;
}

bool HashSessionKey(SoftwareHandle hash, SoftwareHandle key, std::uint32_t flags) {
  return CryptHashSessionKey(hash, key, flags) != FALSE;
}

bool SetHashParam(SoftwareHandle hash, std::uint32_t parameter, const std::uint8_t* data,
                  std::uint32_t flags) {
  return CryptSetHashParam(hash, parameter, data, flags) != FALSE;
}

// Asking for the hash value finishes the hash: a later HashData on the same handle fails. As with
// the other reads, *length is updated even on failure.
bool GetHashParam(SoftwareHandle hash, std::uint32_t parameter, std::uint8_t* data,
                  std::uint32_t* length, std::uint32_t flags) {
  DWORD inOut = *length;
  const BOOL done = CryptGetHashParam(hash, parameter, data, &inOut, flags);
  *length = inOut;
  return done != FALSE;
}

// Copies the running state, so one of the two can be finished while the other still takes data.
bool DuplicateHash(SoftwareHandle hash, std::uint32_t* reserved, std::uint32_t flags,
                   SoftwareHandle* copy) {
  HCRYPTHASH made = 0;
  if (!CryptDuplicateHash(hash, reinterpret_cast<DWORD*>(reserved), flags, &made)) return false;
  *copy = made;
  return true;
}

bool Sha1(SoftwareHandle provider, const std::uint8_t* data, std::size_t length,
          std::uint8_t* digest) {
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash)) return false;
  // Serves as the room at digest and then as the count returned, which must still be 20.
  DWORD size = 20;
  // With length 0 the data call is skipped, so data may be null and the digest is that of empty
  // input. The chain stops at the first call that fails.
  const bool made = (length == 0 || CryptHashData(hash, data, static_cast<DWORD>(length), 0)) &&
                    CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == 20;
  // Runs whether or not the steps above succeeded, so the temporary hash is not leaked.
  CryptDestroyHash(hash);
  return made;
}

// Unlike ReadHashValue it logs nothing and lets a failed allocation throw. After a failed second
// read *value holds only zeros, so use it only when the result is true.
bool HashValue(SoftwareHandle hash, std::vector<std::uint8_t>* value) {
  DWORD size = 0;
  if (!CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0)) return false;
  value->assign(size, 0);
  if (!CryptGetHashParam(hash, HP_HASHVAL, value->data(), &size, 0)) return false;
  value->resize(size);
  return true;
}

// Expects the signature least significant byte first, the order in which SignHashOnToken hands it
// out.
bool VerifySignature(SoftwareHandle hash, const std::uint8_t* signature, std::uint32_t length,
                     SoftwareHandle publicKey, const wchar_t* description, std::uint32_t flags) {
  return CryptVerifySignatureW(hash, signature, length, publicKey, description, flags) != FALSE;
}
}  // namespace vel::software
