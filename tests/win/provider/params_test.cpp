// Vel_CPGetProvParam and Vel_CPSetProvParam: the fixed answers and the
// length rule, the algorithm enumerations and their cursors, the container
// enumeration, the maker's parameter, the key-set descriptor and the PINs.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "provider/acquire.h"
#include "provider/capi_values.h"
#include "provider/params.h"
#include "tests/win/provider/provider_fixture.h"

namespace vel::test {
namespace {
// The PIN calls take unsigned bytes, so this only changes the pointer type; the zero that ends the
// literal stays in reach.
const std::uint8_t* Text(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

// Gives each test a context on token 0 with the default container in place. Tests read parameters
// through Get, which folds the return value, the length and the last error into one optional, so
// error_ and length_ are meaningful only after a Get that returned nothing.
class ParamsTest : public ProviderTest {
 protected:
  // The container has to exist before the context is acquired. Acquire records the handle, so
  // TearDown releases it and no test has to.
  void SetUp() override {
    ProviderTest::SetUp();
    MakeKeySet();
    context_ = Acquire(nullptr, 0).handle;
  }

  // The answer's bytes, or nothing with the error in error_.
  std::optional<Bytes> Get(std::uint32_t parameter, std::uint32_t flags = 0,
                           std::uint32_t capacity = 2048) {
    Bytes data(capacity);
    // The length works both ways: it goes in as the buffer's capacity and comes back as the size
    // of the answer, or as the size needed when the buffer was too short.
    std::uint32_t length = capacity;
    if (!Vel_CPGetProvParam(context_, parameter, data.data(), &length, flags)) {
      error_ = LastError();
      length_ = length;
      return std::nullopt;
    }
    // A success is expected to leave the last error at 0. The maker's parameter does not touch the
    // last error, so a Get of it passes here only if the call before it left 0.
    EXPECT_EQ(LastError(), 0u);
    // An answer of no bytes becomes an empty vector, which stays distinct from the nullopt of a
    // refusal.
    data.resize(length);
    return data;
  }

  // Walks an enumeration from its start: the first call carries kCryptFirst, the later ones 0.
  // Both algorithm enumerations begin their records with the four-byte id, so one reader serves
  // both.
  std::vector<std::uint32_t> EnumerateIds(std::uint32_t parameter) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t flags = kCryptFirst;; flags = 0) {
      const std::optional<Bytes> entry = Get(parameter, flags);
      if (!entry) break;
      std::uint32_t id = 0;
      std::memcpy(&id, entry->data(), 4);
      ids.push_back(id);
    }
    // Any refusal ends the loop, so this check keeps another error from passing as the end of the
    // list.
    EXPECT_EQ(error_, kErrorNoMoreItems);
    return ids;
  }

  ProviderHandle context_ = 0;
  std::uint32_t error_ = 0;
  // For kErrorMoreData this is the size the caller should have offered, such as 43 for the name
  // read into 42 bytes.
  std::uint32_t length_ = 0;
};

// Copies the value in memory order, which is little-endian on Windows: 0x200 becomes 00 02 00 00.
Bytes U32(std::uint32_t value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// The closing zero is part of the answer, so "026" is expected as four bytes.
Bytes Zeroed(const char* text) { return Bytes(text, text + std::strlen(text) + 1); }

TEST_F(ParamsTest, FixedAnswersAndUnknownParameters) {
  const std::pair<std::uint32_t, Bytes> cases[] = {
      {kPpImpType, U32(11)},
      {kPpName, Zeroed("Quen Cryptographic Service Provider v2.0.0")},
      {kPpVersion, U32(0x200)},
      {kPpContainer, Zeroed(kDefaultContainerName)},
      {kPpUniqueContainer, Zeroed(kDefaultContainerName)},
      {kPpProvType, U32(1)},
      {kPpKeyStorage, U32(1)},
      {kPpSigKeySizeInc, U32(0)},
      {kPpKeyxKeySizeInc, U32(0)},
      {kPpUseHardwareRng, Bytes{}},
      {kPpKeySpec, U32(3)},
      {kPpMakerVersion, Zeroed("026")},
  };
  // The optional is compared as a whole: a refused call differs even from the empty answer
  // expected for kPpUseHardwareRng.
  for (const auto& [parameter, expected] : cases) EXPECT_EQ(Get(parameter), expected) << parameter;
  for (std::uint32_t unknown : {7u, 9u, 40u, 100000u}) {
    EXPECT_FALSE(Get(unknown)) << unknown;
    EXPECT_EQ(error_, kErrorInvalidParameter);
  }
  // A parameter that enumerates nothing refuses kCryptFirst instead of ignoring it.
  EXPECT_FALSE(Get(kPpVersion, kCryptFirst));
  EXPECT_EQ(error_, kNteBadFlags);
}

TEST_F(ParamsTest, LengthRuleQueriesRefusesShortBuffersAndFits) {
  std::uint32_t length = 0;
  ASSERT_TRUE(Vel_CPGetProvParam(context_, kPpName, nullptr, &length, 0));
  // The name has 42 characters and its zero makes 43, so the two reads below sit exactly on and
  // one under the limit.
  EXPECT_EQ(length, 43u);
  EXPECT_TRUE(Get(kPpName, 0, 43));
  EXPECT_FALSE(Get(kPpName, 0, 42));
  EXPECT_EQ(error_, kErrorMoreData);
  EXPECT_EQ(length_, 43u);
  EXPECT_FALSE(Get(kPpMakerVersion, 0, 3));
  EXPECT_EQ(error_, kErrorMoreData);
  EXPECT_EQ(length_, 4u);
}

// The table first, in its order; then the SHA-2 and AES entries of the
// software provider in use, as it lists them itself.
TEST_F(ParamsTest, AlgorithmsAreListedInTableOrderWithTheirRecords) {
  // These eleven entries belong to a platform that ClassifyPlatform rates 2; on the others the
  // table has 9.
  const std::vector<std::uint32_t> table = {0x8001, 0x8003, 0x8004, 0x8008, 0x6601, 0x6609,
                                            0x6603, 0x6602, 0x6801, 0x2400, 0xA400};
  std::vector<std::uint32_t> delegated;
  HCRYPTPROV software = LookupContext(context_)->SoftwareProvider;
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    PROV_ENUMALGS_EX entry{};
    DWORD length = sizeof entry;
    if (!CryptGetProvParam(software, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&entry), &length,
                           flags))
      break;
    for (ALG_ID id : {CALG_SHA_256, CALG_SHA_384, CALG_SHA_512, CALG_AES_128, CALG_AES_192,
                      CALG_AES_256})
      if (entry.aiAlgid == id) delegated.push_back(id);
  }
  EXPECT_EQ(delegated.size(), 6u) << "the AES provider is the software provider";
  std::vector<std::uint32_t> all = table;
  all.insert(all.end(), delegated.begin(), delegated.end());
  EXPECT_EQ(EnumerateIds(kPpEnumAlgs), all);
  EXPECT_EQ(EnumerateIds(kPpEnumAlgsEx), all);
  // After the end the next call starts again without CRYPT_FIRST.
  const std::optional<Bytes> first = Get(kPpEnumAlgs);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 32u);
  // The record is the id 0x8001 in little-endian order, the bit length 128 and the name length 4,
  // which counts the zero after "MD2". The name follows at offset 12 in a field of 20 bytes,
  // giving 32 in all.
  EXPECT_EQ(Bytes(first->begin(), first->begin() + 12),
            (Bytes{0x01, 0x80, 0, 0, 128, 0, 0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->data() + 12)), "MD2");

  // Nine reads, the first of them restarting the cursor, use up entries 0 to 8.
  for (int i = 0; i < 9; ++i) Get(kPpEnumAlgsEx, i == 0 ? kCryptFirst : 0);
  const std::optional<Bytes> sign = Get(kPpEnumAlgsEx);  // entry 9
  ASSERT_TRUE(sign);
  ASSERT_EQ(sign->size(), 88u);
  // The six leading numbers are id, default, minimum and maximum length, protocols and name
  // length. The short name takes bytes 24 to 43, the long name's length 44 to 47, and the long
  // name starts at 48.
  std::uint32_t fields[6];
  std::memcpy(fields, sign->data(), sizeof fields);
  EXPECT_EQ(fields[0], 0x2400u);
  EXPECT_EQ(fields[2], 1024u);
  EXPECT_EQ(fields[4], 0x30u);
  EXPECT_EQ(fields[5], 9u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sign->data() + 48)), "RSA Signature");
}

TEST_F(ParamsTest, SizeQueriesLeaveTheCursorAndShortBuffersLoseTheEntry) {
  ASSERT_TRUE(Get(kPpEnumAlgsEx, kCryptFirst));  // MD2, the cursor is at 1
  std::uint32_t length = 0;
  ASSERT_TRUE(Vel_CPGetProvParam(context_, kPpEnumAlgsEx, nullptr, &length, 0));
  EXPECT_EQ(length, 88u);
  // A buffer that is too short still moves the cursor, here from 1 to 2, so the next read yields
  // entry 2, id 0x8004, whose lowest byte is 0x04.
  EXPECT_FALSE(Get(kPpEnumAlgsEx, 0, 10));  // MD5 lost
  EXPECT_EQ(error_, kErrorMoreData);
  const std::optional<Bytes> next = Get(kPpEnumAlgsEx);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at(0), 0x04);  // SHA-1
}

TEST_F(ParamsTest, OldPlatformsSkipTheTripleDesEntries) {
  struct Case {
    std::uint32_t version, major, minor, servicePack;
    int expected;
  };
  // The version is packed as GetVersion does it, with the major number in the lowest byte and the
  // minor in the next: 0x0A280105 is 5.1. The two 5.0 rows differ only in the service pack, which
  // alone decides between 0 and 2.
  const Case cases[] = {
      {0xC0000A04, 4, 10, 0, 1},  // the 9x family
      {0x08930005, 5, 0, 3, 0},   // 2000 before service pack 4
      {0x08930005, 5, 0, 4, 2},
      {0x0A280105, 5, 1, 0, 2},   // XP
      {0x1DB10106, 6, 1, 1, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyPlatform(c.version, c.major, c.minor, c.servicePack), c.expected)
        << std::hex << c.version;
}

// Query-then-fetch: a size query, or a buffer too short, moves no cursor,
// and the size announced takes any name.
TEST_F(ParamsTest, ContainersAreEnumeratedBySizeQueryThenFetch) {
  const std::string longest(64, 'L');
  MakeContainer(0, longest.c_str());
  MakeContainer(0, "Third");
  std::vector<std::string> names;
  for (std::uint32_t flags = kCryptFirst;; flags = 0) {
    std::uint32_t length = 0;
    // The end already shows at the size query, so the fetch below always has a name waiting.
    if (!Vel_CPGetProvParam(context_, kPpEnumContainers, nullptr, &length, flags)) {
      EXPECT_EQ(LastError(), kErrorNoMoreItems);
      break;
    }
    EXPECT_EQ(length, 65u) << "the longest name and its zero";
    // The fetch repeats the flags of its query. In the first round both restart the list, and
    // flags drops to 0 only once the first name has been taken.
    const std::optional<Bytes> name = Get(kPpEnumContainers, flags, length);
    ASSERT_TRUE(name.has_value()) << std::hex << error_;
    names.emplace_back(reinterpret_cast<const char*>(name->data()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{kDefaultContainerName, longest, "Third"}));

  EXPECT_EQ(Get(kPpEnumContainers, kCryptFirst), Zeroed(kDefaultContainerName));
  // The cursor stands on the 64-character name. Unlike the algorithm lists, this one keeps its
  // place after a short buffer, so the retry gets the same name.
  EXPECT_FALSE(Get(kPpEnumContainers, 0, 3));
  EXPECT_EQ(error_, kErrorMoreData);
  EXPECT_EQ(length_, 65u) << "the length the name needs";
  EXPECT_EQ(Get(kPpEnumContainers, 0, 65), Zeroed(longest.c_str())) << "nothing was lost";
}

TEST_F(ParamsTest, WithTheTokenGoneTheMakersParameterAndFixedAnswersRemain) {
  Service().RemoveToken(TokenName(0));
  SetLastError(1234);
  Bytes data(4);
  std::uint32_t length = 4;
  ASSERT_TRUE(Vel_CPGetProvParam(context_, kPpMakerVersion, data.data(), &length, 0));
  EXPECT_EQ(data, Zeroed("026"));
  EXPECT_EQ(LastError(), 1234u) << "the last error is left as it was";
  // The name is still answered, and Get also checks that the last error is 0, so the failed
  // validation does not show in the result.
  EXPECT_EQ(Get(kPpName), Zeroed("Quen Cryptographic Service Provider v2.0.0"));
  EXPECT_TRUE(LookupContext(context_)->TornDown) << "the failed validation tore it down";
  EXPECT_FALSE(Get(kPpEnumContainers, kCryptFirst));
  EXPECT_EQ(error_, kScardNoSmartcard);
}

// The flags of this parameter are security-information bits; the owner's
// bit has the value of CRYPT_FIRST.
TEST_F(ParamsTest, KeysetDescriptorComesFromTheSoftwareProvider) {
  for (std::uint32_t flags : {static_cast<std::uint32_t>(DACL_SECURITY_INFORMATION),
                              static_cast<std::uint32_t>(OWNER_SECURITY_INFORMATION)}) {
    SCOPED_TRACE(flags);
    const std::optional<Bytes> descriptor = Get(kPpKeysetSecDescr, flags);
    if (descriptor) {
      EXPECT_TRUE(IsValidSecurityDescriptor(const_cast<std::uint8_t*>(descriptor->data())));
      continue;
    }
    // Whatever the software provider says is passed on unchanged.
    HCRYPTPROV direct = LookupContext(context_)->SoftwareProvider;
    std::uint8_t buffer[1024];
    DWORD length = sizeof buffer;
    EXPECT_FALSE(CryptGetProvParam(direct, kPpKeysetSecDescr, buffer, &length, flags));
    // error_ was saved by Get before the direct call replaced the last error, so the two can be
    // compared.
    EXPECT_EQ(error_, GetLastError());
    // This error would mean that the owner's bit had been taken for kCryptFirst and refused, as it
    // is for fixed answers.
    EXPECT_NE(error_, kNteBadFlags);
  }
}

TEST_F(ParamsTest, PinsAreVerifiedAtOnceAndDecideThePinVerifiedFlag) {
  const ContextRef record = LookupContext(context_);
  struct Case {
    std::uint32_t parameter;
    const char* pin;
    std::uint32_t error;
    int verified;
  };
  // The rows run in order on one context. A wrong PIN clears the flag a right one had set, and an
  // empty PIN is refused like a wrong one.
  const Case cases[] = {
      {kPpKeyExchangePin, "123456", 0, 1},
      {kPpSignaturePin, "654321", kNteFailCode, 0},
      {kPpSignaturePin, "123456", 0, 1},
      {kPpAdminPin, "12345678", 0, 1},
      {kPpAdminPin, "87654321", kNteFailCode, 0},
      {kPpKeyExchangePin, "", kNteFailCode, 0},
  };
  for (const Case& c : cases) {
    const bool ok = Vel_CPSetProvParam(context_, c.parameter, Text(c.pin), 0);
    EXPECT_EQ(ok ? 0u : LastError(), c.error) << c.parameter << " " << c.pin;
    EXPECT_EQ(record->PinVerified, c.verified) << c.parameter << " " << c.pin;
  }
  EXPECT_FALSE(Vel_CPSetProvParam(context_, kPpName, Text("123456"), 0));
  EXPECT_EQ(LastError(), kNteBadType);
  // A null pointer gets an error of its own, different from that of the empty PIN above.
  EXPECT_FALSE(Vel_CPSetProvParam(context_, kPpKeyExchangePin, nullptr, 0));
  EXPECT_EQ(LastError(), kNteNoMemoryCode);
}
}  // namespace
}  // namespace vel::test
