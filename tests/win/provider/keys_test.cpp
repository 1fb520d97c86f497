// Key pairs on the token and session keys: the flag checks and log lines of
// key generation, failed generation, user keys, key parameters, certificates,
// duplicates and derived keys.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/host/host_ui.h"
#include "provider/capi_values.h"
#include "provider/entry_points.h"
#include "provider/registry.h"
#include "tests/win/provider/token_key_fixture.h"

namespace vel::test {
namespace {
using KeysTest = TokenKeyTest;

// Exercises key generation, user key lookup, key parameters, duplication, derivation and
// destruction through the provider's entry points. Each test makes its keys on the fixture's
// context, then checks return values and last errors together with side effects such as registry
// counts, log lines, PIN prompts and the instructions traced to the token. The helpers below
// reduce a parameter read to a number with an optional error, and a captured log to the lines of
// key generation. Tests that count instructions clear the trace once their key exists.
std::uint32_t GetU32Param(ProviderHandle provider, ProviderHandle key, std::uint32_t parameter,
                          std::uint32_t* error = nullptr) {
  // The all-ones start value keeps a read that wrote nothing from looking like a real 0.
  std::uint32_t value = 0xFFFFFFFF, length = sizeof value;
  const bool ok = Vel_CPGetKeyParam(provider, key, parameter,
                                    reinterpret_cast<std::uint8_t*>(&value), &length, 0);
  // The last error is taken on failure alone; a success is reported as 0.
  if (error != nullptr) *error = ok ? 0 : LastError();
  return value;
}

// Matches the name anywhere in a line, so the M_GenKeyPair and T_GenKeyPair lines are kept too, in
// the order they were logged.
std::vector<std::string> GenKeyLines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log.Messages())
    if (line.find("GenKeyPair") != std::string::npos) lines.push_back(line);
  return lines;
}

TEST_F(KeysTest, GenKeyChecksFlagsAndAlgorithmsWithTheirLogLines) {
  // The logged numbers are the flags in decimal: 2048 << 16 is 134217728, and CRYPT_EXPORTABLE
  // adds 1 to give 134217729. The first case stops before the closing failure line is logged,
  // while the others end with it.
  const struct {
    std::uint32_t algorithm, flags, error;
    std::vector<std::string> lines;
  } cases[] = {
      // A key length alone is no accepted flag bit: refused before validation.
      {AT_SIGNATURE,
       2048u << 16,
       ERROR_INVALID_PARAMETER,
       {"Begin of GenKeyPair!", "GenKeyPair-1002-Flags:134217728!"}},
      {AT_SIGNATURE,
       (2048u << 16) | CRYPT_EXPORTABLE,
       static_cast<std::uint32_t>(NTE_BAD_FLAGS),
       {"Begin of GenKeyPair!", "GenKeyPair-1002-Flag:134217729!", "GenKeyPair failed!-1001"}},
      {CALG_RC5,
       0,
       static_cast<std::uint32_t>(NTE_BAD_ALGID),
       {"Begin of GenKeyPair!", "GenKeyPair failed!-1001"}},
      // The software provider's own refusal (a 1024-bit RC4 key) is passed on.
      {CALG_RC4,
       0x4000000u,
       static_cast<std::uint32_t>(NTE_BAD_DATA),
       {"Begin of GenKeyPair!", "M_GenKeyPair-1003-Err:0x80090005!", "GenKeyPair failed!-1001"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the lines of earlier cases out of the exact comparison
    // below.
    LogCapture log;
    ProviderHandle key = 0;
    EXPECT_FALSE(Vel_CPGenKey(Provider(), c.algorithm, c.flags, &key));
    EXPECT_EQ(LastError(), c.error) << std::hex << c.algorithm << " " << c.flags;
    EXPECT_EQ(GenKeyLines(log), c.lines);
    EXPECT_EQ(key, 0u);
  }
  EXPECT_EQ(CountRegistries().sessionKeys + CountRegistries().signatureKeys, 0);
  EXPECT_TRUE(host::Ui().pinPrompts.empty()) << "no key generation reached the token";
}

TEST_F(KeysTest, TokenKeyPairIsGeneratedWithTheWaitDialogAndReadBack) {
  LogCapture log;
  const ProviderHandle key = GenerateTokenKey(AT_SIGNATURE);
  ASSERT_NE(key, 0u);
  EXPECT_EQ(host::Ui().pinPrompts.size(), 1u);
  EXPECT_EQ(host::Ui().waitOpened, 1);
  // As many closings as openings: the wait dialog must not stay up after the generation ends.
  EXPECT_EQ(host::Ui().waitClosed, 1);
  EXPECT_EQ(GenKeyLines(log), (std::vector<std::string>{"Begin of GenKeyPair!",
                                                        "End of GenKeyPair successfully!-1000"}));
  EXPECT_EQ(LookupContext(Provider())->PinVerified, 1);
  // The key was requested by its key spec, AT_SIGNATURE, but reports the algorithm identifier.
  EXPECT_EQ(GetU32Param(Provider(), key, KP_ALGID), static_cast<std::uint32_t>(CALG_RSA_SIGN));
  // The user key of the container is the pair just generated.
  ProviderHandle user = 0;
  ASSERT_TRUE(Vel_CPGetUserKey(Provider(), AT_SIGNATURE, &user)) << std::hex << LastError();
  // The lookup opens a handle of its own, so the pair's identity is shown by equal public key
  // blobs, and both handles are destroyed separately.
  EXPECT_NE(user, key);
  const Bytes blob = ExportPublicKey(key);
  EXPECT_EQ(blob.size(), 148u);
  EXPECT_EQ(ExportPublicKey(user), blob);
  EXPECT_TRUE(Vel_CPDestroyKey(Provider(), user));
  EXPECT_TRUE(Vel_CPDestroyKey(Provider(), key));
}

TEST_F(KeysTest, FailedGenerationOnTheTokenFailsTheCall) {
  LogCapture log;
  host::Ui().pinAnswers.push_back({0, ""});  // the user cancels the PIN dialog
  ProviderHandle key = 0;
  EXPECT_FALSE(Vel_CPGenKey(Provider(), AT_KEYEXCHANGE, 0, &key));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_FAIL));
  EXPECT_EQ(key, 0u);
  const std::vector<std::string> lines = GenKeyLines(log);
  // Stops the test before the index size() - 2 could wrap around on a log with fewer than two
  // lines.
  ASSERT_GE(lines.size(), 2u);
  // 0x80090020 is NTE_FAIL, the same code the caller gets from LastError.
  EXPECT_EQ(lines[lines.size() - 2], "T_GenKeyPair-1003-Err:0x80090020!");
  EXPECT_EQ(lines.back(), "GenKeyPair failed!-1001");
  EXPECT_EQ(CountRegistries().exchangeKeys, 0);
  // A cancelled dialog must not leave the context marked as having its PIN verified.
  EXPECT_EQ(LookupContext(Provider())->PinVerified, 0);
}

TEST_F(KeysTest, UserKeyNeedsBothKeyFilesAndAnAcceptedSpec) {
  ProviderHandle key = 0;
  // The container has no pair yet, so a valid spec gives NTE_NO_KEY. The value 3 is neither
  // AT_KEYEXCHANGE (1) nor AT_SIGNATURE (2) and gives a parameter error instead.
  EXPECT_FALSE(Vel_CPGetUserKey(Provider(), AT_SIGNATURE, &key));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_NO_KEY));
  EXPECT_FALSE(Vel_CPGetUserKey(Provider(), 3, &key));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
  // Generated by algorithm identifier and looked up by key spec: both forms name the same pair of
  // the container.
  GenerateTokenKey(CALG_RSA_KEYX);
  ASSERT_TRUE(Vel_CPGetUserKey(Provider(), AT_KEYEXCHANGE, &key));
  EXPECT_EQ(GetU32Param(Provider(), key, KP_ALGID), static_cast<std::uint32_t>(CALG_RSA_KEYX));
  // The other pair of the container still has no files.
  EXPECT_FALSE(Vel_CPGetUserKey(Provider(), CALG_RSA_SIGN, &key));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_NO_KEY));
}

TEST_F(KeysTest, SessionKeyParametersComeFromTheSoftwareProvider) {
  ProviderHandle key = 0;
  ASSERT_TRUE(Vel_CPGenKey(Provider(), CALG_RC4, CRYPT_EXPORTABLE, &key))
      << std::hex << LastError();
  // The export permission follows from the CRYPT_EXPORTABLE flag given at generation.
  EXPECT_NE(GetU32Param(Provider(), key, KP_PERMISSIONS) & CRYPT_EXPORT, 0u);
  EXPECT_EQ(GetU32Param(Provider(), key, KP_ALGID), static_cast<std::uint32_t>(CALG_RC4));
  // The flags named no length, so 128 bits is the default the software provider chose.
  EXPECT_EQ(GetU32Param(Provider(), key, KP_KEYLEN), 128u);
  std::uint32_t error = 0;
  GetU32Param(Provider(), key, KP_CERTIFICATE, &error);
  EXPECT_EQ(error, static_cast<std::uint32_t>(NTE_BAD_TYPE));
  // Mode and IV reach the software key; a certificate does not fit a session key.
  const std::uint32_t mode = CRYPT_MODE_CBC;
  ProviderHandle des = 0;
  ASSERT_TRUE(Vel_CPGenKey(Provider(), CALG_DES, 0, &des));
  EXPECT_TRUE(
      Vel_CPSetKeyParam(Provider(), des, KP_MODE, reinterpret_cast<const std::uint8_t*>(&mode), 0));
  EXPECT_EQ(GetU32Param(Provider(), des, KP_MODE), mode);
  // The pointer does not lead to a certificate, but the parameter is refused for the kind of key,
  // with the same NTE_BAD_TYPE as the read above.
  EXPECT_FALSE(Vel_CPSetKeyParam(Provider(), des, KP_CERTIFICATE,
                                 reinterpret_cast<const std::uint8_t*>(&mode), 0));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_BAD_TYPE));
  // A missing value is reported as NTE_NO_MEMORY, even for a parameter that was accepted just
  // before.
  EXPECT_FALSE(Vel_CPSetKeyParam(Provider(), des, KP_MODE, nullptr, 0));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_NO_MEMORY));
}

TEST_F(KeysTest, KeyPairLengthsNeedNoTokenAndPermissionsAreOred) {
  const ProviderHandle key = GenerateTokenKey(AT_SIGNATURE);
  // Generating the pair sent many other instructions, which would fail the check on the trace
  // below.
  ClearTrace();
  // For an RSA pair the block length is given in bits, like the key length: 1024, not 128.
  EXPECT_EQ(GetU32Param(Provider(), key, KP_BLOCKLEN), 1024u);
  EXPECT_EQ(GetU32Param(Provider(), key, KP_KEYLEN), 1024u);
  // Only the validation's presence checks (GET CHALLENGE) reached the token.
  const std::vector<int> sent = TracedInstructions();
  // Needed because all_of would also pass on an empty trace.
  EXPECT_FALSE(sent.empty());
  EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](int ins) { return ins == 0x84; }));

  std::uint32_t error = 0;
  GetU32Param(Provider(), key, KP_MODE, &error);
  EXPECT_EQ(error, static_cast<std::uint32_t>(NTE_BAD_TYPE));
  const std::uint32_t before = GetU32Param(Provider(), key, KP_PERMISSIONS);
  // Setting 0 succeeds and changes nothing, 0x40 is refused, and CRYPT_EXPORT is added. The final
  // value is therefore the old one with that single bit set, which would not hold if a set
  // replaced the permissions.
  const std::uint32_t values[] = {0, 0x40, CRYPT_EXPORT};
  const std::uint32_t errors[] = {0, static_cast<std::uint32_t>(NTE_BAD_FLAGS), 0};
  for (int i = 0; i < 3; ++i) {
    const bool ok = Vel_CPSetKeyParam(Provider(), key, KP_PERMISSIONS,
                                      reinterpret_cast<const std::uint8_t*>(&values[i]), 0);
    EXPECT_EQ(ok ? 0u : LastError(), errors[i]) << values[i];
  }
  EXPECT_EQ(GetU32Param(Provider(), key, KP_PERMISSIONS), before | CRYPT_EXPORT);
  // A buffer too short for the value is told the length it needs.
  std::uint8_t small[2];
  std::uint32_t length = sizeof small;
  EXPECT_FALSE(Vel_CPGetKeyParam(Provider(), key, KP_ALGID, small, &length, 0));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_MORE_DATA));
  EXPECT_EQ(length, 4u);
}

// Whatever certificate is written reads back, also one of more than 2048 bytes.
TEST_F(KeysTest, CertificateIsWrittenThenSizedAndRead) {
  const ProviderHandle key = GenerateTokenKey(AT_KEYEXCHANGE);
  for (int size : {0x12C, 3000}) {
    SCOPED_TRACE(size);
    // A DER SEQUENCE header with a two-byte length: 0x12C gives 30 82 01 2C and 304 bytes in all,
    // while 3000 gives 30 82 0B B8 and 3004 bytes.
    Bytes der = {0x30, 0x82, static_cast<std::uint8_t>(size >> 8),
                 static_cast<std::uint8_t>(size & 0xFF)};
    // Bytes that change from one to the next make a shifted or swapped part show up in the
    // comparison.
    for (int i = 0; i < size; ++i) der.push_back(static_cast<std::uint8_t>(i * 13));
    QueuePin();  // creating the certificate file may ask for it
    // The call takes no length, so the certificate's size has to come from the DER header built
    // above.
    ASSERT_TRUE(Vel_CPSetKeyParam(Provider(), key, KP_CERTIFICATE, der.data(), 0))
        << std::hex << LastError();
    std::uint32_t length = 0;
    ASSERT_TRUE(Vel_CPGetKeyParam(Provider(), key, KP_CERTIFICATE, nullptr, &length, 0));
    EXPECT_EQ(length, der.size());
    Bytes read(length);
    ASSERT_TRUE(Vel_CPGetKeyParam(Provider(), key, KP_CERTIFICATE, read.data(), &length, 0));
    EXPECT_EQ(read, der);
  }
  // Two certificates were written for the same pair, yet one entry is cached.
  EXPECT_EQ(CountRegistries().exchangeCerts, 1);
  // The signature pair has no certificate file: a failed read, and no cache entry.
  const ProviderHandle signature = GenerateTokenKey(AT_SIGNATURE);
  std::uint32_t length = 0;
  EXPECT_FALSE(Vel_CPGetKeyParam(Provider(), signature, KP_CERTIFICATE, nullptr, &length, 0));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_FAIL));
  EXPECT_EQ(CountRegistries().signatureCerts, 0);
}

TEST_F(KeysTest, DuplicatesDestroysAndForeignHandles) {
  const ProviderHandle key = GenerateTokenKey(AT_SIGNATURE);
  ProviderHandle copy = 0;
  ASSERT_TRUE(Vel_CPDuplicateKey(Provider(), key, nullptr, 0, &copy)) << std::hex << LastError();
  EXPECT_EQ(ExportPublicKey(copy), ExportPublicKey(key));
  // A duplicate is an entry of its own in the list, which is why destroying the original later
  // leaves it usable.
  EXPECT_EQ(CountRegistries().signatureKeys, 2);

  // A second context sees the key as a foreign handle: ERROR_INVALID_HANDLE, unlike the
  // NTE_BAD_KEY given further down for values that name no key at all.
  const Acquired other = Acquire(nullptr, 0);
  ASSERT_TRUE(other.ok);
  std::uint32_t error = 0;
  GetU32Param(other.handle, key, KP_ALGID, &error);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(Vel_CPDestroyKey(other.handle, key));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));

  // Succeeds because the refused destroy through the other context left the key in place.
  EXPECT_TRUE(Vel_CPDestroyKey(Provider(), key));
  // The destroyed handle, a hash's handle and a made-up value name no key; the
  // copy lives on.
  const ProviderHandle hash = HashOf(CALG_SHA1, "secret");
  for (ProviderHandle notAKey : {key, hash, ProviderHandle{0}, ProviderHandle{0x12345678}}) {
    EXPECT_FALSE(Vel_CPDestroyKey(Provider(), notAKey));
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_BAD_KEY)) << std::hex << notAKey;
  }
  EXPECT_EQ(ExportPublicKey(copy).size(), 148u);

  // A session key derived from a hash, and its duplicate.
  ProviderHandle derived = 0, derivedCopy = 0;
  ASSERT_TRUE(Vel_CPDeriveKey(Provider(), CALG_RC4, hash, 0, &derived)) << std::hex << LastError();
  ASSERT_TRUE(Vel_CPDuplicateKey(Provider(), derived, nullptr, 0, &derivedCopy));
  EXPECT_EQ(CountRegistries().sessionKeys, 2);
  // The hash belongs to the first context, so deriving from it through the second is refused like
  // the use of a foreign key.
  EXPECT_FALSE(Vel_CPDeriveKey(other.handle, CALG_RC4, hash, 0, &derived));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
}
}  // namespace
}  // namespace vel::test
