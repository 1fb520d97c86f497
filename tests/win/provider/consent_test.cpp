// Whose PIN serves what: after the user typed the PIN for one signature, the
// process's cached PIN must not let another context replace or remove what
// is on the token; a PIN given to a silent context serves its next
// private-key operation, every time it is given.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/host/host_ui.h"
#include "provider/capi_values.h"
#include "provider/entry_points.h"
#include "tests/win/provider/token_key_fixture.h"
#include "token/pin.h"

namespace vel::test {
namespace {
constexpr int kGenerate = 0x46;
constexpr int kUpdate = 0xD6;
constexpr int kCreate = 0xE0;
constexpr int kDelete = 0xE4;

Bytes Certificate(std::uint8_t fill) {
  Bytes der(40, fill);
  der[0] = 0x30, der[1] = 0x81, der[2] = 37;
  return der;
}

// The bank's key set with its signature pair and certificate, made in the
// fixture's context with the PIN typed in its dialog, and one signature
// after it: the PIN is cached as in a banking program that has signed.
class ConsentTest : public TokenKeyTest {
 protected:
  void SetUp() override {
    TokenKeyTest::SetUp();
    signatureKey_ = GenerateTokenKey(AT_SIGNATURE);
    const Bytes certificate = Certificate(0x11);
    ASSERT_TRUE(Vel_CPSetKeyParam(Provider(), signatureKey_, KP_CERTIFICATE, certificate.data(), 0))
        << std::hex << LastError();
    bankKey_ = ExportPublicKey(signatureKey_);
    QueuePin();
    ASSERT_EQ(Sign(HashOf(CALG_SHA1, "signed with its dialog"), AT_SIGNATURE).size(), 128u);
    host::ResetUi();
  }

  // A second context of the same process, on the same key set.
  ProviderHandle OtherContext(std::uint32_t flags) {
    const Acquired other = Acquire(nullptr, flags);
    EXPECT_TRUE(other.ok) << std::hex << other.error;
    return other.handle;
  }

  Bytes KeyOnToken(ProviderHandle provider) {
    ProviderHandle key = 0;
    if (!Vel_CPGetUserKey(provider, AT_SIGNATURE, &key)) return {};
    std::uint32_t length = 0;
    Vel_CPExportKey(provider, key, 0, PUBLICKEYBLOB, 0, nullptr, &length);
    Bytes blob(length);
    Vel_CPExportKey(provider, key, 0, PUBLICKEYBLOB, 0, blob.data(), &length);
    return blob;
  }

  bool TracedAny(std::initializer_list<int> instructions) const {
    for (int traced : TracedInstructions())
      for (int instruction : instructions)
        if (traced == instruction) return true;
    return false;
  }

  // What would replace or remove the bank's key or certificate, from context.
  struct Replacement {
    const char* name;
    std::function<bool(ProviderHandle context)> call;
  };
  std::vector<Replacement> Replacements() {
    return {
        {"key generation over the pair",
         [](ProviderHandle context) {
           ProviderHandle key = 0;
           return Vel_CPGenKey(context, AT_SIGNATURE, 0, &key) != 0;
         }},
        {"key import over the pair",
         [this](ProviderHandle context) {
           const Bytes blob = JudgeKeyBlob(AT_SIGNATURE, PRIVATEKEYBLOB);
           ProviderHandle key = 0;
           return Vel_CPImportKey(context, blob.data(), static_cast<std::uint32_t>(blob.size()),
                                  0, 0, &key) != 0;
         }},
        {"certificate over the certificate",
         [](ProviderHandle context) {
           ProviderHandle key = 0;
           const Bytes other = Certificate(0x22);
           return Vel_CPGetUserKey(context, AT_SIGNATURE, &key) &&
                  Vel_CPSetKeyParam(context, key, KP_CERTIFICATE, other.data(), 0);
         }},
    };
  }

  ProviderHandle signatureKey_ = 0;
  Bytes bankKey_;
};

TEST_F(ConsentTest, ASilentContextWithoutItsOwnPinReplacesNothing) {
  const ProviderHandle silent = OtherContext(CRYPT_SILENT);
  for (const Replacement& replacement : Replacements()) {
    SCOPED_TRACE(replacement.name);
    QueuePin();  // a dialog shown by mistake would let the call through
    ClearTrace();
    EXPECT_FALSE(replacement.call(silent));
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_SILENT_CONTEXT));
    EXPECT_TRUE(host::Ui().pinPrompts.empty());
    EXPECT_FALSE(TracedAny({kGenerate, kUpdate, kCreate, kDelete}));
    host::ResetUi();
  }
  // Not even a new pair where there is none.
  ProviderHandle key = 0;
  EXPECT_FALSE(Vel_CPGenKey(silent, AT_KEYEXCHANGE, 0, &key));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_SILENT_CONTEXT));
  EXPECT_EQ(KeyOnToken(Provider()), bankKey_);
}

TEST_F(ConsentTest, AnotherInteractiveContextAsksForThePinToReplace) {
  const ProviderHandle other = OtherContext(0);
  for (const Replacement& replacement : Replacements()) {
    SCOPED_TRACE(replacement.name);
    host::Ui().pinAnswers.push_back({0, ""});  // the user cancels
    EXPECT_FALSE(replacement.call(other));
    EXPECT_EQ(host::Ui().pinPrompts.size(), 1u) << "asked although the PIN is cached";
    host::ResetUi();
  }
  EXPECT_EQ(KeyOnToken(Provider()), bankKey_);

  // A pair where there is none may use the cached PIN, as before.
  ProviderHandle key = 0;
  EXPECT_TRUE(Vel_CPGenKey(other, AT_KEYEXCHANGE, 0, &key)) << std::hex << LastError();
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
  // Typed once in this context, the PIN is this context's too.
  QueuePin();
  ASSERT_TRUE(Vel_CPGenKey(other, AT_SIGNATURE, 0, &key)) << std::hex << LastError();
  EXPECT_EQ(host::Ui().pinPrompts.size(), 1u);
  host::ResetUi();
  EXPECT_TRUE(Vel_CPGenKey(other, AT_SIGNATURE, 0, &key)) << std::hex << LastError();
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
}

TEST_F(ConsentTest, TheContextThatTypedOrWasGivenThePinMayReplace) {
  for (const Replacement& replacement : Replacements()) {
    SCOPED_TRACE(replacement.name);
    EXPECT_TRUE(replacement.call(Provider())) << std::hex << LastError();
    EXPECT_TRUE(host::Ui().pinPrompts.empty());
  }
  const ProviderHandle silent = OtherContext(CRYPT_SILENT);
  ASSERT_TRUE(Vel_CPSetProvParam(silent, PP_SIGNATURE_PIN,
                                 reinterpret_cast<const std::uint8_t*>(kUserPin), 0));
  for (const Replacement& replacement : Replacements()) {
    SCOPED_TRACE(replacement.name);
    EXPECT_TRUE(replacement.call(silent)) << std::hex << LastError();
  }
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
}

// A batch signer's road: the PIN given before each signature serves it.
TEST_F(ConsentTest, APinGivenToASilentContextServesItsNextPrivateKeyOperationEachTime) {
  const ProviderHandle silent = OtherContext(CRYPT_SILENT);
  int batch = 0;
  const auto signSilently = [&] {
    const ProviderHandle hash = HashOf(CALG_SHA1, "batch " + std::to_string(++batch), silent);
    Bytes signature(128);
    std::uint32_t length = 128;
    return Vel_CPSignHash(silent, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length)
               ? 0u
               : LastError();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Vel_CPSetProvParam(silent, PP_SIGNATURE_PIN,
                                   reinterpret_cast<const std::uint8_t*>(kUserPin), 0));
    EXPECT_EQ(signSilently(), 0u);
  }
  EXPECT_EQ(signSilently(), static_cast<std::uint32_t>(NTE_SILENT_CONTEXT))
      << "a given PIN serves one operation";
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
}
}  // namespace
}  // namespace vel::test
