// The last signature kept in the process: answered only for exactly its key
// and hash value, only within its window, and wiped with its token.
#include <gtest/gtest.h>

#include <vector>

#include "provider/kept_signature.h"

namespace vel {
namespace {
using Bytes = std::vector<std::uint8_t>;
// The tests copy this key and change one member, so a miss can be put down to that member alone.
const SignatureKey kMade{"1234ABCDEF", "Orlo_Online_Bank_Cert", 2, 0x800C, {1, 2, 3}};
const Bytes kSignature(128, 0x5A);

// A hit also compares the bytes, so true means the stored signature came back unchanged; on a miss
// the output is not looked at.
bool Found(const SignatureKey& key, std::uint64_t now) {
  Bytes signature;
  const bool found = FindKeptSignature(key, now, &signature);
  if (found) {
    EXPECT_EQ(signature, kSignature);
  }
  return found;
}

TEST(KeptSignatureTest, AnsweredOnlyForExactlyItsKeyWithinItsWindow) {
  SignatureKey otherToken = kMade, otherContainer = kMade, otherSpec = kMade,
               otherAlgorithm = kMade, otherValue = kMade;
  otherToken.serial = "9999999999";
  otherContainer.container = "OtherProgram";
  otherSpec.keySpec = 1;
  otherAlgorithm.algorithm = 0x8004;
  otherValue.value = {1, 2, 4};
  KeepSignature(kMade, kSignature.data(), kSignature.size(), 1000);
  // The window is half open: kept at 1000, the signature is last found at 1000 + kKeptSignatureMs
  // - 1 and is gone one millisecond later.
  EXPECT_TRUE(Found(kMade, 1000 + kKeptSignatureMs - 1));
  for (const SignatureKey& other :
       {otherToken, otherContainer, otherSpec, otherAlgorithm, otherValue})
    EXPECT_FALSE(Found(other, 1001));
  EXPECT_FALSE(Found(kMade, 999)) << "a clock that went back";
  EXPECT_FALSE(Found(kMade, 1000 + kKeptSignatureMs));
  // Time 1001 lies inside the window, so this miss can only come from an earlier lookup having
  // dropped the signature.
  EXPECT_FALSE(Found(kMade, 1001)) << "an expired signature is wiped, not kept";
}

TEST(KeptSignatureTest, ANewSignatureReplacesItAndItsTokenWipesIt) {
  KeepSignature(kMade, kSignature.data(), kSignature.size(), 0);
  SignatureKey next = kMade;
  next.value = {9};
  // There is one slot: at time 2 both would be in their windows, yet only the later one is found.
  KeepSignature(next, kSignature.data(), kSignature.size(), 1);
  EXPECT_FALSE(Found(kMade, 2));
  EXPECT_TRUE(Found(next, 2));
  WipeKeptSignature("9999999999");
  EXPECT_TRUE(Found(next, 3)) << "another token's wipe";
  WipeKeptSignature(kMade.serial.c_str());
  EXPECT_FALSE(Found(next, 4));
  KeepSignature(kMade, kSignature.data(), kSignature.size(), 5);
  // A null serial wipes whatever is kept, whichever token made it.
  WipeKeptSignature(nullptr);
  EXPECT_FALSE(Found(kMade, 6));
}
}  // namespace
}  // namespace vel
