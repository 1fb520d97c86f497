// What callers hand the provider and what the token hands back to it: key
// blobs (PUBLICKEYBLOB, the body of a PRIVATEKEYBLOB, SIMPLEBLOB), transaction
// text in hashed data, the encryption block of a decryption, and the
// signature block built from a hash value. The first byte picks the parser;
// each gets the rest in a buffer of exactly its length.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/common/fuzz_input.h"
#include "provider/blobs.h"
#include "provider/blocks.h"
#include "provider/transaction.h"

namespace {
using velfuzz::Bytes;

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The bytes on the heap, exactly as many as there are.
std::unique_ptr<std::uint8_t[]> Exact(const Bytes& bytes) {
  auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

// A public key read from a blob builds a blob that reads back the same.
void PublicKeyBlob(const Bytes& blob) {
  const auto bytes = Exact(blob);
  vel::BlobHeader header;
  vel::ReadBlobHeader(bytes.get(), blob.size(), &header);
  vel::PublicKeyBlobView key;
  if (vel::ParsePublicKeyBlob(bytes.get(), blob.size(), &key) != 0) return;
  if (key.Modulus < bytes.get() || key.Modulus + key.ModulusLength > bytes.get() + blob.size())
    Fail("the modulus lies outside the blob");
  const Bytes rebuilt =
      vel::BuildPublicKeyBlob(header.Algorithm, key.BitLength, key.Modulus, key.Exponent);
  vel::PublicKeyBlobView again;
  if (vel::ParsePublicKeyBlob(rebuilt.data(), rebuilt.size(), &again) != 0 ||
      again.BitLength != key.BitLength || again.Exponent != key.Exponent ||
      again.ModulusLength != key.ModulusLength ||
      std::memcmp(again.Modulus, key.Modulus, key.ModulusLength) != 0)
    Fail("a rebuilt public-key blob does not read back");
}

void PrivateKeyBody(const Bytes& body) {
  const auto bytes = Exact(body);
  vel::PrivateKeyMaterial key;
  vel::ParsePrivateKeyBody(bytes.get(), body.size(), &key);
}

void SimpleBlob(const Bytes& blob) {
  const auto bytes = Exact(blob);
  const std::uint8_t* encrypted = nullptr;
  std::size_t keyLength = 0;
  if (vel::SimpleBlobKey(bytes.get(), blob.size(), &encrypted, &keyLength) != 0) return;
  if (encrypted < bytes.get() || encrypted + keyLength > bytes.get() + blob.size())
    Fail("the encrypted key lies outside the blob");
  const Bytes rebuilt = vel::BuildSimpleBlob(bytes.get(), encrypted, keyLength);
  const std::uint8_t* again = nullptr;
  std::size_t againLength = 0;
  if (vel::SimpleBlobKey(rebuilt.data(), rebuilt.size(), &again, &againLength) != 0 ||
      againLength != keyLength || std::memcmp(again, encrypted, keyLength) != 0)
    Fail("a rebuilt simple blob does not read back");
}

bool IsControlCharacter(char16_t c) { return c < 0x20 || c == 0x7F; }

// The verdict on a text, with the lines of a shown one checked: terminated
// within their 256 characters, holding the colon and no control character.
// Any other verdict leaves the block empty.
vel::TransactionVerdict CheckedVerdict(const Bytes& data, TransactionInfo* info) {
  const auto bytes = Exact(data);
  const vel::TransactionVerdict verdict = vel::ParseTransactionText(bytes.get(), data.size(), info);
  if (verdict != vel::TransactionVerdict::Shown) {
    if (info->Count != 0 || info->Lines[0][0] != u'\0') Fail("a text not shown left lines");
    return verdict;
  }
  if (info->Count < 0 || info->Count > vel::kTransactionLines) Fail("line count out of range");
  for (int i = 0; i < info->Count; ++i) {
    const char16_t* line = info->Lines[i];
    const char16_t* end =
        std::char_traits<char16_t>::find(line, vel::kTransactionLineChars + 1, u'\0');
    if (end == nullptr) Fail("a display line without its terminator");
    if (std::find(line, end, u':') == end) Fail("a display line without its colon");
    if (std::any_of(line, end, IsControlCharacter)) Fail("a control character in a display line");
  }
  return verdict;
}

// A zero byte that ends the text changes nothing of what is shown.
void TransactionText(const Bytes& data) {
  auto info = std::make_unique<TransactionInfo>();
  const vel::TransactionVerdict verdict = CheckedVerdict(data, info.get());
  if (std::find(data.begin(), data.end(), 0) != data.end()) return;
  Bytes ended(data);
  ended.push_back(0);
  auto again = std::make_unique<TransactionInfo>();
  if (CheckedVerdict(ended, again.get()) != verdict ||
      std::memcmp(info.get(), again.get(), sizeof *info) != 0)
    Fail("a terminating zero changed the verdict or the lines");
}

void EncryptionBlock(const Bytes& block) {
  const auto bytes = Exact(block);
  std::size_t offset = 0;
  std::size_t length = 0;
  if (vel::DecodeEncryptionBlock(bytes.get(), block.size(), &offset, &length) &&
      (offset > block.size() || length > block.size() - offset))
    Fail("the message lies outside the block");
}

// The hash value in a work buffer of the block's length, as the signing
// path provides it.
void SignatureBlock(velfuzz::FuzzInput& input) {
  static constexpr vel::SignaturePadding kPaddings[] = {
      vel::SignaturePadding::None, vel::SignaturePadding::Md2, vel::SignaturePadding::Md5,
      vel::SignaturePadding::Sha1};
  const vel::SignaturePadding padding = kPaddings[input.Byte() % 4];
  const std::size_t blockLength = input.Byte() % 2 ? vel::kSignatureBlockSize : input.Byte();
  const Bytes hash = input.Rest();
  if (hash.size() > blockLength) return;
  Bytes work(hash);
  work.resize(blockLength);
  const auto bytes = Exact(work);
  vel::EncodeSignatureBlock(bytes.get(), hash.size(), blockLength, padding);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velfuzz::FuzzInput input(data, size);
  switch (input.Byte() % 6) {
    case 0: PublicKeyBlob(input.Rest()); break;
    case 1: PrivateKeyBody(input.Rest()); break;
    case 2: SimpleBlob(input.Rest()); break;
    case 3: TransactionText(input.Rest()); break;
    case 4: EncryptionBlock(input.Rest()); break;
    default: SignatureBlock(input); break;
  }
  return 0;
}
