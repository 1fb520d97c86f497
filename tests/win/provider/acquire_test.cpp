// Vel_CPAcquireContext and Vel_CPReleaseContext against simulated tokens and
// the system's software provider: the flags, the name rule, the two search
// modes, key-set creation and deletion, the software container fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "platform/host/host_ui.h"
#include "provider/acquire.h"
#include "provider/capi_values.h"
#include "provider/software.h"
#include "tests/win/provider/provider_fixture.h"
#include "token/certs.h"
#include "token/certwrite.h"
#include "token/containers.h"
#include "token/pin.h"

namespace vel::test {
namespace {
// Acquires and releases provider contexts against simulated tokens, then judges each outcome by
// the returned handle and error, the containers found on the tokens and the context record behind
// the handle. AcquireTest runs with one token and TwoTokenAcquireTest with two, so that the choice
// between tokens can be seen. Answers for dialogs are queued in host::Ui() before a call, and the
// dialogs shown are read from it afterwards. The software container tests go straight to
// AcquireSoftwareProvider with a callback that logs and refuses attempts. That callback works on
// file-level variables, which each of these tests must set before its first call.
std::string ContainerOf(ProviderHandle handle) {
  char name[80] = {};
  std::uint32_t length = sizeof name;
  if (!Vel_CPGetProvParam(handle, kPpContainer, reinterpret_cast<std::uint8_t*>(name), &length,
                          0))
    return "<failed>";
  return name;
}

// A handle without a context gives a readable marker, so a comparison with a token name fails
// cleanly instead of dereferencing null.
std::string DeviceNameOf(ProviderHandle handle) {
  const ContextRef context = LookupContext(handle);
  return context ? context->DeviceName : "<none>";
}

using AcquireTest = ProviderTest;

struct FlagCase {
  std::uint32_t flags;
  std::uint32_t error;  // 0: accepted
};

// The rows run in order on one token, so what an accepted row leaves there is present for the
// next. Refused are any pair out of verify, new and delete, and two bits outside the accepted set.
TEST_F(AcquireTest, FlagsOutsideTheTableAreRefused) {
  const FlagCase cases[] = {
      {0, 0},
      {kCryptVerifyContext, 0},
      {kCryptVerifyContext | kCryptSilent | kCryptMachineKeyset, 0},
      {kCryptMachineKeyset, 0},
      {kCryptNewKeyset | kCryptSilent, 0},
      {kCryptNewKeyset | kCryptDeleteKeyset, kNteBadFlags},
      {kCryptVerifyContext | kCryptNewKeyset, kNteBadFlags},
      {kCryptVerifyContext | kCryptDeleteKeyset, kNteBadFlags},
      {0x1, kNteBadFlags},
      {0x80, kNteBadFlags},
  };
  for (const FlagCase& c : cases) {
    const Acquired got = Acquire(nullptr, c.flags);
    EXPECT_EQ(got.ok, c.error == 0) << std::hex << c.flags;
    EXPECT_EQ(got.error, c.error) << std::hex << c.flags;
    if (c.error != 0) {
      // The marker is what the handle still holds when the call has not written to it.
      EXPECT_EQ(got.handle, 0xDEADBEEFu) << "nothing is stored on failure";
    }
    // A successful deletion returns handle 0, which has no context to look up or release.
    if (got.ok && got.handle != 0) {
      EXPECT_EQ(LookupContext(got.handle)->Silent, (c.flags & kCryptSilent) ? 1 : 0);
      EXPECT_EQ(Release(got.handle), 0u);
    }
  }
  // Unlocking must fail because this thread no longer holds the lock. A path above that returned
  // without giving it back, refusals included, would make this call succeed.
  EXPECT_EQ(UnlockUKey(), static_cast<int>(kErrorNotOwner));
}

// The name is checked for length but does not choose the container: 64 characters pass, and the
// context is still bound to the default container.
TEST_F(AcquireTest, NamesUpToSixtyFourCharactersAreAcceptedAndTheDefaultIsUsed) {
  MakeContainer(0, kDefaultContainerName);
  const std::string longest(64, 'n');
  const Acquired accepted = Acquire(longest.c_str(), 0);
  ASSERT_TRUE(accepted.ok);
  EXPECT_EQ(ContainerOf(accepted.handle), kDefaultContainerName);
  const Acquired empty = Acquire("", 0);
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(ContainerOf(empty.handle), kDefaultContainerName);

  // One character past the limit, so the pair 64 and 65 pins the boundary exactly.
  const std::string tooLong(65, 'n');
  const Acquired refused = Acquire(tooLong.c_str(), 0);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, kNteBadKeysetParam);
  EXPECT_EQ(refused.handle, 0xDEADBEEFu);
}

// A new number is the last listed context's number plus one. With 1 and 2 listed and 2 released,
// the last is 1 and the next context gets 2 again, so a number can come back and does not identify
// a context over time.
TEST_F(AcquireTest, ContextNumbersGrowFromTheLastListedContext) {
  const Acquired a = Acquire(nullptr, 0);
  const Acquired b = Acquire(nullptr, 0);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(LookupContext(a.handle)->ContextNumber, 1);
  EXPECT_EQ(LookupContext(b.handle)->ContextNumber, 2);
  EXPECT_EQ(Release(b.handle), 0u);
  const Acquired c = Acquire(nullptr, 0);
  EXPECT_EQ(LookupContext(c.handle)->ContextNumber, 2);
}

// Tokens are addressed by index, 0 for the first and 1 for the second.
class TwoTokenAcquireTest : public ProviderTest {
 protected:
  TwoTokenAcquireTest() : ProviderTest(2) {}
};

// Token 0 is empty, so the search moves on to token 1 and accepts a container of any name there.
// Nothing may be created on the token that was passed over.
TEST_F(TwoTokenAcquireTest, WithoutANameTheFirstTokenWithAnyContainerIsBound) {
  MakeContainer(1, "Someone_Else");
  const Acquired context = Acquire(nullptr, 0);
  ASSERT_TRUE(context.ok);
  EXPECT_EQ(ContainerOf(context.handle), "Someone_Else");
  EXPECT_EQ(DeviceNameOf(context.handle), TokenName(1));
  EXPECT_TRUE(ContainersOn(0).empty());
}

// The default container is made only after both tokens turned out empty, and a verify-only context
// causes this write too.
TEST_F(TwoTokenAcquireTest, WithoutANameOnEmptyTokensTheDefaultIsMadeOnTheFirst) {
  const Acquired context = Acquire(nullptr, kCryptVerifyContext);
  ASSERT_TRUE(context.ok);
  EXPECT_EQ(ContainersOn(0), std::vector<std::string>{kDefaultContainerName});
  EXPECT_TRUE(ContainersOn(1).empty());
  EXPECT_EQ(DeviceNameOf(context.handle), TokenName(0));
}

// Any name switches the search to the default container. Token 0 comes first and holds a
// container, which a search without a name would have taken, but here it is skipped.
TEST_F(TwoTokenAcquireTest, WithANameTheTokenHoldingTheDefaultContainerIsBound) {
  MakeContainer(0, "Someone_Else");
  MakeContainer(1, kDefaultContainerName);
  const Acquired context = Acquire("any name", 0);
  ASSERT_TRUE(context.ok);
  EXPECT_EQ(DeviceNameOf(context.handle), TokenName(1));
  EXPECT_EQ(ContainerOf(context.handle), kDefaultContainerName);
}

// Acquisition does not report the absent token. The caller learns of it from the first call that
// needs the token, here the setting of the PIN.
TEST_F(AcquireTest, WithoutTokensAContextIsStillGivenAndFailsAtItsFirstUse) {
  Service().RemoveToken(TokenName(0));
  const Acquired context = Acquire(nullptr, kCryptVerifyContext);
  ASSERT_TRUE(context.ok);
  EXPECT_FALSE(Vel_CPSetProvParam(context.handle, kPpKeyExchangePin,
                                  reinterpret_cast<const std::uint8_t*>("123456"), 0));
  EXPECT_EQ(LastError(), kScardNoSmartcard);
}

TEST_F(TwoTokenAcquireTest, NewKeysetCreatesOnTheChosenTokenAndCancelFails) {
  // One entry is used per dialog: 1 picks the second token for the first call, and -1 cancels the
  // dialog of the second call.
  host::Ui().deviceChoices = {1, -1};
  const Acquired chosen = Acquire("x", kCryptNewKeyset);
  ASSERT_TRUE(chosen.ok) << std::hex << chosen.error;
  ASSERT_EQ(host::Ui().deviceDialogs.size(), 1u);
  // Both tokens are offered although neither holds a container yet.
  EXPECT_EQ(host::Ui().deviceDialogs[0].size(), 2u);
  EXPECT_EQ(ContainersOn(1), std::vector<std::string>{kDefaultContainerName});
  EXPECT_TRUE(ContainersOn(0).empty());

  const Acquired cancelled = Acquire("x", kCryptNewKeyset);
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, kNteBadKeyset);
}

TEST_F(AcquireTest, NewKeysetRecreatesAPresentContainerEmpty) {
  const Acquired first = Acquire(nullptr, kCryptNewKeyset);
  ASSERT_TRUE(first.ok);
  // A certificate in the container, written under the user PIN.
  const ContainerRecord record = LookupContext(first.handle)->Container;
  // Record and device are taken from the live context, so the certificate goes into the very
  // container that the second acquisition must replace.
  const DeviceHandle device = LookupContext(first.handle)->Device;
  // Writing the certificate needs the user PIN, and so does deleting its file when the container
  // is replaced, so answers are queued for both steps in advance.
  host::Ui().pinAnswers = {{1, "123456"}, {1, "123456"}, {1, "123456"}};
  std::vector<std::uint8_t> der(200, 0x5A);
  // A DER sequence header: 0x82 announces two length bytes, 0x00 and 0xC4, which is 196. With the
  // 4 header bytes that makes 200, the size of the vector, so the size read back can be compared
  // with it.
  der[0] = 0x30, der[1] = 0x82, der[2] = 0, der[3] = 196;
  ASSERT_EQ(Vel_TokenWrtCert(device, record.SignCert.Path, record.SignCert.Length, der.data()), 0);
  std::uint32_t size = 0;
  ASSERT_EQ(Vel_TokenGetCertSize(device, record.SignCert.Path, record.SignCert.Length, &size), 0);
  EXPECT_EQ(size, der.size());

  const Acquired again = Acquire(nullptr, kCryptNewKeyset);
  ASSERT_TRUE(again.ok) << std::hex << again.error;
  // The list looks the same whether the container was kept or rebuilt, so the missing certificate
  // below is what proves the replacement.
  EXPECT_EQ(ContainersOn(0), std::vector<std::string>{kDefaultContainerName});
  const ContainerRecord fresh = LookupContext(again.handle)->Container;
  EXPECT_NE(Vel_TokenGetCertSize(LookupContext(again.handle)->Device, fresh.SignCert.Path,
                                 fresh.SignCert.Length, &size),
            0)
      << "the old certificate went with the old container";
}

TEST_F(TwoTokenAcquireTest, SilentNewKeysetWithSeveralTokensFailsWithoutTheChoice) {
  // A choice is queued on purpose: if the dialog were shown by mistake, the call could go through
  // and the checks below would notice.
  host::Ui().deviceChoices = {1};
  const Acquired silent = Acquire("x", kCryptNewKeyset | kCryptSilent);
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.error, kNteSilentContext);
  EXPECT_TRUE(host::Ui().deviceDialogs.empty());
  EXPECT_TRUE(ContainersOn(0).empty());
  EXPECT_TRUE(ContainersOn(1).empty());
}

TEST_F(AcquireTest, SilentKeysetReplacementOrDeletionThatNeedsThePinKeepsTheContainer) {
  const Acquired first = Acquire(nullptr, kCryptNewKeyset);
  ASSERT_TRUE(first.ok);
  // A certificate file, which only the user PIN can delete.
  const ContainerRecord record = LookupContext(first.handle)->Container;
  const DeviceHandle device = LookupContext(first.handle)->Device;
  host::Ui().pinAnswers = {{1, "123456"}};
  std::vector<std::uint8_t> der(20, 0x5A);
  // The short header form: 0x81 announces one length byte, and 17 bytes of content plus 3 of
  // header make the 20 of the vector.
  der[0] = 0x30, der[1] = 0x81, der[2] = 17;
  ASSERT_EQ(Vel_TokenWrtCert(device, record.SignCert.Path, record.SignCert.Length, der.data()), 0);
  // Replacement and deletion both have to remove the certificate file, so both must stop for want
  // of the PIN.
  for (std::uint32_t flags : {kCryptNewKeyset | kCryptSilent, kCryptDeleteKeyset | kCryptSilent}) {
    SCOPED_TRACE(flags);
    // The certificate write above was given the PIN. If it stayed cached, the silent call could
    // delete the file and the refusal would not be tested.
    ClearPinFromMem(nullptr);
    host::ResetUi();
    // An answer is waiting, so a prompt shown in error would let the call succeed rather than fail
    // for another reason.
    host::Ui().pinAnswers = {{1, "123456"}};
    const Acquired silent = Acquire(nullptr, flags);
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(silent.error, kNteSilentContext);
    EXPECT_TRUE(host::Ui().pinPrompts.empty());
    EXPECT_EQ(ContainersOn(0), std::vector<std::string>{kDefaultContainerName});
    // The acquisition re-opened the token, so it is read through a handle of its own.
    DeviceHandle reader = 0;
    ASSERT_EQ(VelCSP_OpenDev(TokenName(0).c_str(), static_cast<int>(TokenName(0).size()), &reader),
              0);
    std::uint32_t size = 0;
    // The container name alone could survive a half-finished deletion. A readable certificate of
    // full size shows that the refusal came before its file was touched.
    EXPECT_EQ(Vel_TokenGetCertSize(reader, record.SignCert.Path, record.SignCert.Length, &size),
              0);
    EXPECT_EQ(size, der.size());
    VelCSP_CloseDev(reader);
  }
}

// Deleting what is not there counts as success, so a caller may delete without checking first.
TEST_F(AcquireTest, DeleteKeysetWithoutAContainerSucceedsWithHandleZero) {
  const Acquired deleted = Acquire(nullptr, kCryptDeleteKeyset);
  EXPECT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.error, 0u);
  EXPECT_EQ(deleted.handle, 0u);
}

// Deletion also ends contexts that other callers still hold on the container. Their handles turn
// stale, and later calls, release included, report kNteBadUid.
TEST_F(AcquireTest, DeleteKeysetTearsDownAndFreesTheLiveContextOnIt) {
  const Acquired live = Acquire(nullptr, 0);
  ASSERT_TRUE(live.ok);
  ASSERT_EQ(ContainersOn(0), std::vector<std::string>{kDefaultContainerName});
  const Acquired deleted = Acquire(nullptr, kCryptDeleteKeyset);
  EXPECT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.handle, 0u);
  EXPECT_TRUE(ContainersOn(0).empty());
  EXPECT_EQ(LookupContext(live.handle), nullptr);
  std::uint32_t length = 0;
  EXPECT_FALSE(Vel_CPGetProvParam(live.handle, kPpName, nullptr, &length, 0));
  EXPECT_EQ(LastError(), kNteBadUid);
  EXPECT_EQ(Release(live.handle), kNteBadUid);
}

// The flags are checked before the context is touched, so a refused release can be repeated with
// 0.
TEST_F(AcquireTest, ReleaseWithFlagsIsRefusedAndTheContextStays) {
  const Acquired context = Acquire(nullptr, 0);
  EXPECT_FALSE(Vel_CPReleaseContext(context.handle, 1));
  EXPECT_EQ(LastError(), kNteBadFlags);
  EXPECT_NE(LookupContext(context.handle), nullptr);
}

// ---- the software container

struct Attempt {
  std::string container, provider;
  std::uint32_t flags;
};
// Calls in the order they were made, the refused ones included.
std::vector<Attempt> attempts;
int refusedVariants = 0;   // names _0 .. refusedVariants-1 are refused
bool refuseFirstProvider = false;

// Stands in for the real acquirer and passes on what it does not refuse. The variant is the number
// of key-set creations this provider saw before the current call. With refusedVariants at 2,
// opening and creating the plain name count 0, opening and creating _1 count 1, and opening _2
// counts 2 and goes through.
bool RefusingAcquirer(const char* container, const char* provider, std::uint32_t flags,
                      SoftwareHandle* context) {
  // Logged before the count below, which therefore includes the current call. That is why 1 is
  // taken off again when this call is itself a creation.
  attempts.push_back({container, provider, flags});
  const bool firstProvider = std::strcmp(provider, "Microsoft Strong Cryptographic Provider") == 0;
  const int variant = static_cast<int>(std::count_if(
      attempts.begin(), attempts.end(), [&](const Attempt& a) {
        return a.provider == provider && (a.flags & kCryptNewKeyset) != 0;
      })) - ((flags & kCryptNewKeyset) != 0 ? 1 : 0);
  if ((firstProvider && refuseFirstProvider) || variant < refusedVariants) return false;
  return software::AcquireContext(container, provider, flags, context);
}

// A name can be tried twice, first opened and then created. Counting the opening attempts alone
// lists it once.
std::vector<std::string> NamesTried(const char* provider) {
  std::vector<std::string> names;
  for (const Attempt& a : attempts)
    if (a.provider == provider && (a.flags & kCryptNewKeyset) == 0) names.push_back(a.container);
  return names;
}

TEST(SoftwareContainerTest, NamesWithASuffixAreTriedWhenTheFirstCannotBeOpened) {
  attempts.clear();
  refusedVariants = 2;
  refuseFirstProvider = false;
  ProviderContext context;
  ASSERT_EQ(AcquireSoftwareProvider(context, RefusingAcquirer), 0u);
  EXPECT_EQ(NamesTried("Microsoft Strong Cryptographic Provider"),
            (std::vector<std::string>{"Vel_CSP_CONTAINER_SOFT", "Vel_CSP_CONTAINER_SOFT_1",
                                      "Vel_CSP_CONTAINER_SOFT_2"}));
  // The order within one name: an attempt to open it, then an attempt to create it.
  EXPECT_EQ(attempts[0].flags, kCryptMachineKeyset);
  EXPECT_EQ(attempts[1].flags, kCryptMachineKeyset | kCryptNewKeyset);
  EXPECT_NE(context.SoftwareProvider, 0u);
  EXPECT_NE(context.SoftwareExchangeKey, 0u) << "the container's exchange pair";
  // The key belongs to the provider context, so it is destroyed before that context is released.
  software::DestroyKey(context.SoftwareExchangeKey);
  software::ReleaseContext(context.SoftwareProvider);
}

TEST(SoftwareContainerTest, AllHundredNamesOfAProviderFailBeforeTheNextOneIsTried) {
  attempts.clear();
  refusedVariants = 0;
  refuseFirstProvider = true;
  ProviderContext context;
  ASSERT_EQ(AcquireSoftwareProvider(context, RefusingAcquirer), 0u);
  const std::vector<std::string> strong = NamesTried("Microsoft Strong Cryptographic Provider");
  // The plain name and the suffixes _1 to _99 make 100.
  ASSERT_EQ(strong.size(), 100u);
  EXPECT_EQ(strong.back(), "Vel_CSP_CONTAINER_SOFT_99");
  EXPECT_EQ(NamesTried("Microsoft Enhanced Cryptographic Provider v1.0").size(), 1u);
  software::DestroyKey(context.SoftwareExchangeKey);
  software::ReleaseContext(context.SoftwareProvider);

  attempts.clear();
  // More than the 100 creations a provider can see, so no attempt gets through at all.
  refusedVariants = 1000;
  ProviderContext none;
  EXPECT_EQ(AcquireSoftwareProvider(none, RefusingAcquirer), kNteFailCode);
  // Each of the 100 names is opened and then created, 200 attempts for a provider, so 600 means
  // three providers were gone through.
  EXPECT_EQ(attempts.size(), 600u);
  EXPECT_EQ(none.SoftwareProvider, 0u);
}
}  // namespace
}  // namespace vel::test
