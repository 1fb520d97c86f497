/*
 * Encrypts and MACs through OpenSSL, to give another implementation of the same work something to
 * be compared with. EvpReady must succeed first, because it fills the cipher handles and the one
 * context that the operations go through. EvpWrapCommand pads the data, encrypts it with
 * EvpCbcEncrypt, lays out the MAC input and has RetailMac compute the MAC. Run sets the shared
 * context up anew on each call, so two calls must not overlap.
 */
#include "bench/native/evp_reference.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>

namespace bench {
namespace {
constexpr int kBlock = 8;

EVP_CIPHER* g_tripleCbc = nullptr;  // DES-EDE-CBC: the data encryption
EVP_CIPHER* g_tripleEcb = nullptr;  // DES-EDE-ECB: the retail MAC's last block
EVP_CIPHER* g_singleCbc = nullptr;  // DES-CBC (legacy provider): the MAC's chain
EVP_CIPHER_CTX* g_context = nullptr;

// The length must be a multiple of 8: no final call follows, so a partial block would stay in the
// context and not reach out.
void Run(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv,
         const std::uint8_t* in, std::uint8_t* out, int length) {
  int written = 0;
  EVP_EncryptInit_ex2(g_context, cipher, key, iv, nullptr);
  EVP_CIPHER_CTX_set_padding(g_context, 0);
  EVP_EncryptUpdate(g_context, out, &written, in, length);
}

// ISO 9797-1 algorithm 3: single DES CBC under K1 over all blocks but the
// last, then the last one through E(K1) D(K2) E(K1).
void RetailMac(const std::uint8_t* key16, const std::uint8_t* iv, const std::uint8_t* data,
               int length, std::uint8_t* mac) {
  std::uint8_t chain[kBlock];
  std::memcpy(chain, iv, kBlock);
  std::uint8_t scratch[320];
  if (length > kBlock) {
    Run(g_singleCbc, key16, iv, data, scratch, length - kBlock);
    // The last ciphertext block carries the chain on: of 152 bytes 144 are encrypted, and the copy
    // starts at 136.
    std::memcpy(chain, scratch + length - 2 * kBlock, kBlock);
  }
  for (int i = 0; i < kBlock; ++i) chain[i] ^= data[length - kBlock + i];
  Run(g_tripleEcb, key16, nullptr, chain, mac, kBlock);
}
}  // namespace

bool EvpReady() {
  if (g_context != nullptr) return true;
  // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so both
  // are named.
  if (OSSL_PROVIDER_load(nullptr, "default") == nullptr ||
      OSSL_PROVIDER_load(nullptr, "legacy") == nullptr) {
    return false;
  }
  g_tripleCbc = EVP_CIPHER_fetch(nullptr, "DES-EDE-CBC", nullptr);
  g_tripleEcb = EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr);
  g_singleCbc = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  g_context = EVP_CIPHER_CTX_new();
  return g_tripleCbc && g_tripleEcb && g_singleCbc && g_context;
}

void EvpCbcEncrypt(const std::uint8_t* in, std::uint8_t* out, int length, const std::uint8_t* key16,
                   const std::uint8_t* iv) {
  Run(g_tripleCbc, key16, iv, in, out, length);
}

int EvpWrapCommand(const std::uint8_t* command, const std::uint8_t* key16, const std::uint8_t* iv,
                   std::uint8_t* output) {
  const int lc = command[4];
  std::uint8_t padded[256 + kBlock];
  std::memcpy(padded, command + 5, static_cast<std::size_t>(lc));
  int n = lc;
  // The 0x80 goes in even after whole blocks, so 128 bytes of data become 136.
  padded[n++] = 0x80;
  while (n % kBlock != 0) padded[n++] = 0;

  // The MAC input: header with the SM class bits, padded, then the objects.
  std::uint8_t macInput[320] = {};
  std::memcpy(macInput, command, 4);
  macInput[0] |= 0x0C;
  macInput[4] = 0x80;
  int m = kBlock;
  const int objectStart = m;
  macInput[m++] = 0x87;
  if (n + 1 >= 0x80) macInput[m++] = 0x81;
  // The length counts the 0x01 byte too: 136 encrypted bytes give 137, written as 81 89.
  macInput[m++] = static_cast<std::uint8_t>(n + 1);
  macInput[m++] = 0x01;
  EvpCbcEncrypt(padded, macInput + m, n, key16, iv);
  m += n;
  const int objectsLength = m - objectStart;
  macInput[m++] = 0x80;
  while (m % kBlock != 0) macInput[m++] = 0;
  std::uint8_t mac[kBlock];
  RetailMac(key16, iv, macInput, m, mac);

  int out = 0;
  std::memcpy(output, macInput, 4);
  out = 4;
  // The MAC object adds 2 + 8 bytes: 140 + 10 = 150 here, 155 for the whole command. Up to 239
  // data bytes keep this within one byte.
  output[out++] = static_cast<std::uint8_t>(objectsLength + 10);
  std::memcpy(output + out, macInput + objectStart, static_cast<std::size_t>(objectsLength));
  out += objectsLength;
  output[out++] = 0x8E;
  output[out++] = kBlock;
  std::memcpy(output + out, mac, kBlock);
  return out + kBlock;
}
}  // namespace bench
