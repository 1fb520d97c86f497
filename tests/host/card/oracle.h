// Reference computations from OpenSSL for the card primitives: single DES,
// the retail MAC built from it, two-key triple DES, and the SHA-1 compression
// function for the token digest. Tests only.
#pragma once
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace oracle {
using Bytes = std::vector<std::uint8_t>;

inline Bytes Des(bool decrypt, const std::uint8_t* key, const std::uint8_t* block) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&k, &schedule);
  DES_cblock in;
  DES_cblock out;
  std::memcpy(in, block, 8);
  DES_ecb_encrypt(&in, &out, &schedule, decrypt ? DES_DECRYPT : DES_ENCRYPT);
  return Bytes(out, out + 8);
}

// ISO 9797-1 MAC algorithm 3 with an initial value over already padded data.
inline Bytes RetailMac(const std::uint8_t* k1, const std::uint8_t* k2, const std::uint8_t* iv,
                       const Bytes& data) {
  Bytes x(iv, iv + 8);
  for (std::size_t offset = 0; offset < data.size(); offset += 8) {
    for (int i = 0; i < 8; ++i) x[i] ^= data[offset + i];
    x = Des(false, k1, x.data());
  }
  x = Des(true, k2, x.data());
  return Des(false, k1, x.data());
}

// Two-key triple DES through EVP (des-ede-ecb or des-ede-cbc), no padding.
inline Bytes TripleDes(bool cbc, bool decrypt, const std::uint8_t* k1, const std::uint8_t* k2,
                       const std::uint8_t* iv, const Bytes& data) {
  std::uint8_t key[16];
  std::memcpy(key, k1, 8);
  std::memcpy(key + 8, k2, 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key,
                    cbc ? iv : nullptr, decrypt ? 0 : 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(data.size() + 8);
  int n = 0;
  int tail = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// SHA-1 compression of whole blocks from the initial values, no padding added.
inline Bytes Compress(const Bytes& blocks) {
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  for (std::size_t offset = 0; offset < blocks.size(); offset += 64) {
    SHA1_Transform(&ctx, blocks.data() + offset);
  }
  const unsigned int words[5] = {ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4};
  Bytes digest;
  for (unsigned int w : words) {
    for (int shift = 24; shift >= 0; shift -= 8) digest.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  return digest;
}

// The token digest from OpenSSL's compression: the final block (or the two
// blocks when 56 to 63 bytes remain) carries 8 * r, r the bytes left over.
inline Bytes TokenDigestReference(const Bytes& message) {
  const std::size_t rest = message.size() % 64;
  Bytes blocks(message);
  if (rest != 0 || message.empty()) {
    blocks.push_back(0x80);
    while (blocks.size() % 64 != 56) blocks.push_back(0);
    const std::uint64_t bits = 8 * rest;
    for (int shift = 56; shift >= 0; shift -= 8) blocks.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return Compress(blocks);
}

// RFC 2104 with the token digest in place of SHA-1 (message of at most 64 bytes).
inline Bytes TokenHmacReference(const Bytes& message, Bytes key) {
  if (key.size() > 64) key = TokenDigestReference(key);
  key.resize(64, 0);
  Bytes inner(64);
  Bytes outer(64);
  for (int i = 0; i < 64; ++i) {
    inner[i] = key[i] ^ 0x36;
    outer[i] = key[i] ^ 0x5C;
  }
  inner.insert(inner.end(), message.begin(), message.end());
  const Bytes innerDigest = TokenDigestReference(inner);
  outer.insert(outer.end(), innerDigest.begin(), innerDigest.end());
  return TokenDigestReference(outer);
}

inline Bytes Sha1(const Bytes& message) {
  Bytes digest(20);
  SHA1(message.data(), message.size(), digest.data());
  return digest;
}
}  // namespace oracle
