// DES, triple DES and the retail MAC against OpenSSL, and the padding and
// result rules of Cal3DES.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "card/des.h"
#include "card_vectors.h"
#include "oracle.h"

namespace {
using oracle::Bytes;

// Both keys and the IV hold 8 bytes, and data holds zero or more whole blocks.
struct RandomCase {
  Bytes key1, key2, iv, data;
};

// Random keys, IVs and whole-block inputs from a fixed seed.
std::vector<RandomCase> RandomCases() {
  // The standard fixes the output of mt19937, so each call of RandomCases returns the same cases
  // and a failure can be repeated.
  std::mt19937 rng(20240611);
  auto bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  std::vector<RandomCase> cases;
  for (int i = 0; i < 24; ++i) {
    // The remainder is 0 to 8, so data is 0 to 64 bytes long and may be empty. Braces evaluate
    // their items from left to right, which keeps the order of the draws fixed.
    cases.push_back({bytes(8), bytes(8), bytes(8), bytes(8 * (rng() % 9))});
  }
  return cases;
}

// The input is taken by value because Cal3DES can pad it in place. The length passed on is that of
// c.data, while outputSize is separate since a MAC needs 8 bytes whatever the input length. Output
// starts as zeros, which the 4-byte MAC check depends on.
Bytes RunMode(int mode, Bytes input, const RandomCase& c, std::size_t outputSize) {
  Bytes output(outputSize);
  EXPECT_EQ(Cal3DES(input.data(), output.data(), mode, static_cast<int>(c.data.size()),
                    c.key1.data(), c.key2.data(), c.iv.data()),
            0);
  return output;
}

TEST(DesBlock, AgreesWithOpenSslInBothDirectionsAndInPlace) {
  for (const auto& c : RandomCases()) {
    // DesBlock works on one full block, so an empty case has nothing to give it.
    if (c.data.empty()) continue;
    for (int decrypt = 0; decrypt <= 1; ++decrypt) {
      std::uint8_t out[8];
      vel::DesBlock(decrypt, c.data.data(), c.key1.data(), out);
      EXPECT_EQ(Bytes(out, out + 8), oracle::Des(decrypt, c.key1.data(), c.data.data()));
      Bytes inPlace(c.data.begin(), c.data.begin() + 8);
      // Source and destination are the same buffer here; the result has to match the one written
      // to a separate buffer.
      vel::DesBlock(decrypt, inPlace.data(), c.key1.data(), inPlace.data());
      EXPECT_EQ(inPlace, Bytes(out, out + 8));
    }
  }
}

TEST(Cal3Des, ModesAgreeWithOpenSsl) {
  for (const auto& c : RandomCases()) {
    SCOPED_TRACE(c.data.size());
    const auto* k1 = c.key1.data();
    const auto* k2 = c.key2.data();
    EXPECT_EQ(RunMode(vel::kDesEcbEncrypt, c.data, c, c.data.size()),
              oracle::TripleDes(false, false, k1, k2, nullptr, c.data));
    EXPECT_EQ(RunMode(vel::kDesEcbDecrypt, c.data, c, c.data.size()),
              oracle::TripleDes(false, true, k1, k2, nullptr, c.data));
    EXPECT_EQ(RunMode(vel::kDesCbcEncrypt, c.data, c, c.data.size()),
              oracle::TripleDes(true, false, k1, k2, c.iv.data(), c.data));
    // Decryption runs on the random data itself, not on earlier ciphertext, so an error shared by
    // both directions cannot cancel out.
    EXPECT_EQ(RunMode(vel::kDesCbcDecrypt, c.data, c, c.data.size()),
              oracle::TripleDes(true, true, k1, k2, c.iv.data(), c.data));
    const Bytes mac = oracle::RetailMac(k1, k2, c.iv.data(), c.data);
    EXPECT_EQ(RunMode(vel::kDesMac8, c.data, c, 8), mac);
    Bytes mac4 = RunMode(vel::kDesMac4, c.data, c, 8);
    EXPECT_EQ(Bytes(mac4.begin(), mac4.begin() + 4), Bytes(mac.begin(), mac.begin() + 4));
    EXPECT_EQ(Bytes(mac4.begin() + 4, mac4.end()), Bytes(4, 0)) << "mode 6 writes 4 bytes only";
  }
}

TEST(Cal3Des, FixedVectorsMatchOpenSsl) {
  using namespace vectors;
  const Bytes plain(kPlain, kPlain + 16);
  // OpenSSL is compared with the stored vectors first, so a mismatch further down points to
  // Cal3DES rather than to the vectors.
  EXPECT_EQ(oracle::TripleDes(false, false, kKey1, kKey2, nullptr, plain), Bytes(kEcb, kEcb + 16));
  EXPECT_EQ(oracle::TripleDes(true, false, kKey1, kKey2, kIv, plain), Bytes(kCbc, kCbc + 16));
  EXPECT_EQ(oracle::RetailMac(kKey1, kKey2, kIv, plain), Bytes(kMac, kMac + 8));
  struct Case {
    int mode;
    const std::uint8_t* expected;
    std::size_t size;
  };
  for (const Case c : {Case{vel::kDesEcbEncrypt, kEcb, 16}, Case{vel::kDesCbcEncrypt, kCbc, 16},
                       Case{vel::kDesMac8, kMac, 8}}) {
    Bytes input = plain;
    Bytes output(16);
    ASSERT_EQ(Cal3DES(input.data(), output.data(), c.mode, 16, kKey1, kKey2, kIv), 0);
    // Only the first size bytes count: the MAC fills 8 of the 16 bytes in output.
    EXPECT_EQ(Bytes(output.begin(), output.begin() + c.size), Bytes(c.expected, c.expected + c.size));
  }
}

TEST(Cal3Des, CbcRoundTripInPlaceLeavesIvUntouched) {
  for (const auto& c : RandomCases()) {
    // The call gets a copy of the IV, to be compared with the original afterwards. Had encryption
    // advanced it, decryption would also start from the wrong value and spoil the first block.
    Bytes iv = c.iv;
    Bytes buffer = c.data;
    const int n = static_cast<int>(buffer.size());
    ASSERT_EQ(Cal3DES(buffer.data(), buffer.data(), vel::kDesCbcEncrypt, n, c.key1.data(),
                      c.key2.data(), iv.data()), 0);
    ASSERT_EQ(Cal3DES(buffer.data(), buffer.data(), vel::kDesCbcDecrypt, n, c.key1.data(),
                      c.key2.data(), iv.data()), 0);
    EXPECT_EQ(buffer, c.data);
    EXPECT_EQ(iv, c.iv);
  }
}

TEST(Cal3Des, UnalignedEncryptionPadsTheInputInPlace) {
  using namespace vectors;
  // Five bytes are data and the last three are room for the padding, filled with other values to
  // show that they are overwritten. A caller passing an unaligned length must own the buffer up to
  // the next multiple of 8.
  Bytes input = {1, 2, 3, 4, 5, 0xAA, 0xBB, 0xCC};
  Bytes output(8, 0xEE);
  ASSERT_EQ(Cal3DES(input.data(), output.data(), vel::kDesEcbEncrypt, 5, kKey1, kKey2, kIv), 0);
  EXPECT_EQ(input, (Bytes{1, 2, 3, 4, 5, 0x80, 0x00, 0x00}));
  // By now input holds the padded block, so OpenSSL encrypts exactly what Cal3DES did.
  EXPECT_EQ(output, oracle::TripleDes(false, false, kKey1, kKey2, nullptr, input));
}

TEST(Cal3Des, RefusalsWriteNothing) {
  using namespace vectors;
  struct Case {
    int mode;
    int length;
    int result;
  };
  // Twelve is no multiple of 8, which decryption refuses. The length -8 is a multiple, so it is
  // refused for its sign. The unknown modes use an aligned 16, because an unaligned length would
  // change the input before the refusal.
  const Case cases[] = {
      {vel::kDesEcbDecrypt, 12, vel::kDesBadLength},
      {vel::kDesCbcDecrypt, 12, vel::kDesBadLength},
      {vel::kDesEcbEncrypt, -1, vel::kDesBadLength},
      {vel::kDesMac8, -8, vel::kDesBadLength},
      {7, 16, vel::kDesBadMode},
      {0, 16, vel::kDesBadMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " length " << c.length);
    Bytes input(16, 0x5A);
    Bytes output(16, 0xEE);
    EXPECT_EQ(Cal3DES(input.data(), output.data(), c.mode, c.length, kKey1, kKey2, kIv), c.result);
    EXPECT_EQ(output, Bytes(16, 0xEE));
    EXPECT_EQ(input, Bytes(16, 0x5A));
  }
}

// The padding step comes before the mode check: with length 3 the input gains 0x80 and four zeros
// up to byte 8, while output keeps its fill. Callers cannot count on an untouched input after this
// error.
TEST(Cal3Des, UnknownModePadsBeforeRefusing) {
  using namespace vectors;
  Bytes input(16, 0x5A);
  Bytes output(16, 0xEE);
  EXPECT_EQ(Cal3DES(input.data(), output.data(), 7, 3, kKey1, kKey2, kIv), vel::kDesBadMode);
  EXPECT_EQ(Bytes(input.begin(), input.begin() + 8), (Bytes{0x5A, 0x5A, 0x5A, 0x80, 0, 0, 0, 0}));
  EXPECT_EQ(output, Bytes(16, 0xEE));
}

TEST(Cal3Des, EmptyInput) {
  using namespace vectors;
  Bytes output(8, 0xEE);
  std::uint8_t none[8] = {};
  for (int mode : {vel::kDesEcbEncrypt, vel::kDesEcbDecrypt, vel::kDesCbcEncrypt, vel::kDesCbcDecrypt}) {
    EXPECT_EQ(Cal3DES(none, output.data(), mode, 0, kKey1, kKey2, kIv), 0);
    // Zero counts as aligned, so no padding block is added and output is left alone.
    EXPECT_EQ(output, Bytes(8, 0xEE));
  }
  ASSERT_EQ(Cal3DES(none, output.data(), vel::kDesMac8, 0, kKey1, kKey2, kIv), 0);
  // With no blocks to chain, only the closing steps of the MAC remain: the IV is decrypted with
  // the second key and the result encrypted with the first.
  const Bytes expected = oracle::Des(false, kKey1, oracle::Des(true, kKey2, kIv).data());
  EXPECT_EQ(output, expected);
}

TEST(PadToBlock, AppendsMarkerAndZerosUpToTheNextBlock) {
  struct Case {
    int n;
    int padded;
  };
  // A length of 8 grows to 16: PadToBlock adds a whole block to aligned input, whereas Cal3DES
  // encrypts aligned input without padding it.
  for (const Case c : {Case{0, 8}, Case{5, 8}, Case{7, 8}, Case{8, 16}, Case{13, 16}}) {
    // The largest padded size is 16, so at least 8 bytes of 0xFF remain behind it to reveal a
    // write past the end.
    Bytes buffer(24, 0xFF);
    EXPECT_EQ(vel::PadToBlock(buffer.data(), c.n), c.padded);
    EXPECT_EQ(buffer[c.n], 0x80);
    EXPECT_TRUE(std::all_of(buffer.begin() + c.n + 1, buffer.begin() + c.padded,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(buffer.begin() + c.padded, buffer.end(),
                            [](std::uint8_t b) { return b == 0xFF; }));
  }
}
}  // namespace
