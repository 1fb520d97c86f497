// Vel_CPAcquireContext and Vel_CPReleaseContext against simulated tokens and
// the system's software provider: the flags, the name rule, the search for
// the key set, key-set creation and deletion, the software container fallback.
#include <gtest/gtest.h>

#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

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
// Gives the name that the context itself reports, whatever name it was acquired with. The 80 bytes
// hold a 64-character name and its zero. A failed query gives a text that matches no expected
// name, so the comparison in the test shows it.
std::string ContainerOf(ProviderHandle handle) {
  char name[80] = {};
  std::uint32_t length = sizeof name;
  if (!Vel_CPGetProvParam(handle, kPpContainer, reinterpret_cast<std::uint8_t*>(name), &length,
                          0))
    return "<failed>";
  return name;
}

std::string DeviceNameOf(ProviderHandle handle) {
  const ContextRef context = LookupContext(handle);
  return context ? context->DeviceName : "<none>";
}

using AcquireTest = ProviderTest;

struct FlagCase {
  std::uint32_t flags;
  std::uint32_t error;  // 0: accepted
};

// The key set is made first, so that flags 0 can succeed and a well-formed creation gets as far as
// kNteExists. That error shows the combination passed the flag check; kNteBadFlags shows it did
// not.
TEST_F(AcquireTest, FlagsOutsideTheTableAreRefused) {
  MakeKeySet();
  const FlagCase cases[] = {
      {0, 0},
      {kCryptVerifyContext, 0},
      {kCryptVerifyContext | kCryptSilent | kCryptMachineKeyset, 0},
      {kCryptMachineKeyset, 0},
      {kCryptNewKeyset | kCryptSilent, kNteExists},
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
      // 0xDEADBEEF still in place means that the refused call left the caller's handle variable
      // untouched.
      EXPECT_EQ(got.handle, 0xDEADBEEFu) << "nothing is stored on failure";
    }
    if (got.ok && got.handle != 0) {
      EXPECT_EQ(LookupContext(got.handle)->Silent, (c.flags & kCryptSilent) ? 1 : 0);
      // Releasing inside the loop keeps one row's context from being alive during the next row.
      EXPECT_EQ(Release(got.handle), 0u);
    }
  }
  // An unlock that answers "not owner" shows that none of the accepted or refused calls above left
  // this thread holding the lock.
  EXPECT_EQ(UnlockUKey(), static_cast<int>(kErrorNotOwner));
}

TEST_F(AcquireTest, NamesUpToSixtyFourCharactersAreAcceptedAndTheDefaultIsUsed) {
  MakeKeySet();
  // 64 is the last accepted length and 65 the first refused one. An accepted name only passes the
  // length rule: the context still reports the default container.
  const std::string longest(64, 'n');
  const Acquired accepted = Acquire(longest.c_str(), 0);
  ASSERT_TRUE(accepted.ok);
  EXPECT_EQ(ContainerOf(accepted.handle), kDefaultContainerName);
  const Acquired empty = Acquire("", 0);
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(ContainerOf(empty.handle), kDefaultContainerName);

  const std::string tooLong(65, 'n');
  const Acquired refused = Acquire(tooLong.c_str(), 0);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, kNteBadKeysetParam);
  EXPECT_EQ(refused.handle, 0xDEADBEEFu);
}

TEST_F(AcquireTest, ContextNumbersGrowFromTheLastListedContext) {
  MakeKeySet();
  const Acquired a = Acquire(nullptr, 0);
  const Acquired b = Acquire(nullptr, 0);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(LookupContext(a.handle)->ContextNumber, 1);
  EXPECT_EQ(LookupContext(b.handle)->ContextNumber, 2);
  // Contexts 1 and 2 are listed. With b gone the last one listed is a, number 1, so c gets 1 + 1 =
  // 2 again. A context number can therefore come back within one process and does not identify a
  // context over time; the handle does.
  EXPECT_EQ(Release(b.handle), 0u);
  const Acquired c = Acquire(nullptr, 0);
  EXPECT_EQ(LookupContext(c.handle)->ContextNumber, 2);
}

// An opening without a key-set flag gives a context only where the key set
// is, so that "open, else create" creates it; a verify-only context is
// given anyway and writes nothing.
TEST_F(AcquireTest, WithoutTheKeySetAnOpeningFailsAndAVerifyOnlyContextWritesNothing) {
  // The cast gives both list elements one type; nullptr beside a string literal would not deduce
  // as a list.
  for (const char* name : {static_cast<const char*>(nullptr), "OtherProgram"}) {
    const Acquired opened = Acquire(name, 0);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, kNteBadKeyset);
  }
  // Cleared here so that the loop below sees only the commands of the verify-only acquisition.
  ClearTrace();
  const Acquired verifying = Acquire(nullptr, kCryptVerifyContext);
  ASSERT_TRUE(verifying.ok);
  EXPECT_TRUE(ContainersOn(0).empty());
  // Byte 1 of a command APDU is its instruction, and 0xD6 is UPDATE BINARY, the command that
  // writes file contents.
  for (const Bytes& command : TracedCommands()) EXPECT_NE(command.at(1), 0xD6) << "no write";

  const Acquired created = Acquire("OtherProgram", kCryptNewKeyset);
  ASSERT_TRUE(created.ok) << std::hex << created.error;
  EXPECT_TRUE(Acquire("OtherProgram", 0).ok);

  // The same opening now fails with another error: kNteBadKeyset stands for a token without the
  // key set, kScardNoSmartcard for no token at all. A caller that creates on the first error must
  // be able to tell them apart.
  Service().RemoveToken(TokenName(0));
  const Acquired noToken = Acquire(nullptr, 0);
  EXPECT_FALSE(noToken.ok);
  EXPECT_EQ(noToken.error, kScardNoSmartcard);
}

class TwoTokenAcquireTest : public ProviderTest {
 protected:
  // Two simulated tokens, numbered 0 and 1, so that the search and the device choice have
  // something to decide.
  TwoTokenAcquireTest() : ProviderTest(2) {}
};

// Every name, and none, reaches the one key set; the name a context reports
// (which CertCreateSelfSignCertificate records) acquires that key set again.
TEST_F(TwoTokenAcquireTest, EveryNameReachesTheKeySetAndTheReportedNameAcquiresItAgain) {
  // Token 0 carries a decoy whose name is one of those asked for below. The search must pass it by
  // and reach token 1, where the key set is; matching the requested name would stop at token 0.
  MakeContainer(0, "Someone_Else");
  MakeKeySet(1);
  for (const char* name : {static_cast<const char*>(nullptr), "Someone_Else", "any name"}) {
    SCOPED_TRACE(name == nullptr ? "no name" : name);
    const Acquired context = Acquire(name, 0);
    ASSERT_TRUE(context.ok);
    EXPECT_EQ(DeviceNameOf(context.handle), TokenName(1));
    const std::string reported = ContainerOf(context.handle);
    EXPECT_EQ(reported, kDefaultContainerName);
    const Acquired again = Acquire(reported.c_str(), 0);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(DeviceNameOf(again.handle), TokenName(1));
  }
}

TEST_F(AcquireTest, WithoutTokensAContextIsStillGivenAndFailsAtItsFirstUse) {
  Service().RemoveToken(TokenName(0));
  // Only the verify-only flag gets a context here. The missing token is reported later, by the
  // first call that needs it, in this case the setting of a PIN.
  const Acquired context = Acquire(nullptr, kCryptVerifyContext);
  ASSERT_TRUE(context.ok);
  EXPECT_FALSE(Vel_CPSetProvParam(context.handle, kPpKeyExchangePin,
                                  reinterpret_cast<const std::uint8_t*>("123456"), 0));
  EXPECT_EQ(LastError(), kScardNoSmartcard);
}

TEST_F(TwoTokenAcquireTest, NewKeysetCreatesOnTheChosenTokenAndCancelFails) {
  // The scripted answers are used in order, one for each dialog: the first picks index 1, the
  // second is a cancel.
  host::Ui().deviceChoices = {1, -1};
  const Acquired chosen = Acquire("x", kCryptNewKeyset);
  ASSERT_TRUE(chosen.ok) << std::hex << chosen.error;
  ASSERT_EQ(host::Ui().deviceDialogs.size(), 1u);
  EXPECT_EQ(host::Ui().deviceDialogs[0].size(), 2u);
  // The name asked for was "x", but the container is created under the default name.
  EXPECT_EQ(ContainersOn(1), std::vector<std::string>{kDefaultContainerName});
  EXPECT_TRUE(ContainersOn(0).empty());

  // Token 1 holds the key set by now, yet a cancelled choice gives kNteBadKeyset and not
  // kNteExists.
  const Acquired cancelled = Acquire("x", kCryptNewKeyset);
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, kNteBadKeyset);
}

// The key set in place, with a certificate written under the user PIN, the
// PIN cached as it is after a signature.
class KeySetInPlaceTest : public ProviderTest {
 protected:
  // The order matters: the key set must exist before its record can be copied, and the PIN answer
  // must be queued before the certificate write that asks for it. The closing reset drops the
  // prompts used here, so each test counts its own from zero, while the cached PIN stays.
  void SetUp() override {
    ProviderTest::SetUp();
    const Acquired first = Acquire(nullptr, kCryptNewKeyset);
    ASSERT_TRUE(first.ok);
    record_ = LookupContext(first.handle)->Container;
    host::Ui().pinAnswers = {{1, "123456"}};
    certificate_.assign(200, 0x5A);
    // A DER SEQUENCE header with a two-byte length: 4 header bytes and 196 content bytes make the
    // 200 of the buffer. The write is given no length, so the header has to agree with the buffer.
    certificate_[0] = 0x30, certificate_[1] = 0x82, certificate_[2] = 0, certificate_[3] = 196;
    ASSERT_EQ(Vel_TokenWrtCert(LookupContext(first.handle)->Device, record_.SignCert.Path,
                               record_.SignCert.Length, certificate_.data()),
              0);
    ASSERT_EQ(Release(first.handle), 0u);
    host::ResetUi();
  }

  // The certificate as the token holds it, read through a handle of its own.
  Bytes CertificateOnToken() {
    DeviceHandle reader = 0;
    if (VelCSP_OpenDev(TokenName(0).c_str(), static_cast<int>(TokenName(0).size()), &reader) != 0)
      return {};
    std::uint32_t size = 0;
    Bytes read;
    // The size is asked first and the bytes after it. A failure of either step gives an empty
    // result, which cannot equal certificate_, and the reader is closed on both paths.
    if (Vel_TokenGetCertSize(reader, record_.SignCert.Path, record_.SignCert.Length, &size) == 0) {
      read.resize(size);
      if (Vel_TokenGetCert(reader, record_.SignCert.Path, record_.SignCert.Length, read.data(),
                           static_cast<int>(size)) != 0)
        read.clear();
    }
    VelCSP_CloseDev(reader);
    return read;
  }

  // A copy, because the context it comes from is released in SetUp while the tests still need the
  // certificate's file path.
  ContainerRecord record_{};
  Bytes certificate_;
};

TEST_F(KeySetInPlaceTest, NewKeysetOverAnExistingKeySetFailsAndChangesNothing) {
  for (const char* name : {static_cast<const char*>(nullptr), "OtherProgram"}) {
    for (std::uint32_t flags : {kCryptNewKeyset, kCryptNewKeyset | kCryptSilent}) {
      ClearTrace();
      const Acquired created = Acquire(name, flags);
      EXPECT_FALSE(created.ok);
      EXPECT_EQ(created.error, kNteExists);
      for (const Bytes& command : TracedCommands()) EXPECT_NE(command.at(1), 0xD6) << "no write";
    }
  }
  // No prompt in any of the four attempts: the existing key set is found before a PIN is asked
  // for.
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
  EXPECT_EQ(ContainersOn(0), std::vector<std::string>{kDefaultContainerName});
  EXPECT_EQ(CertificateOnToken(), certificate_);
  // "Create, else open": the opening then reaches the key set as it was.
  EXPECT_TRUE(Acquire("OtherProgram", 0).ok);
}

// A deletion deletes only the container it names, by its own name; the PIN
// it needs is typed for it even while one is cached.
TEST_F(KeySetInPlaceTest, DeletionGoesByTheRealNameAndAsksForThePin) {
  MakeContainer(0, "OtherProgram");
  // An opening under this name would reach the default key set. A deletion does not fall back to
  // it, so a wrong name removes nothing.
  const Acquired other = Acquire("any name", kCryptDeleteKeyset);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.error, kNteBadKeyset);

  const Acquired theirs = Acquire("OtherProgram", kCryptDeleteKeyset);
  EXPECT_TRUE(theirs.ok) << std::hex << theirs.error;
  // A successful deletion stores 0: there is no context to use or release afterwards.
  EXPECT_EQ(theirs.handle, 0u);
  EXPECT_EQ(ContainersOn(0), std::vector<std::string>{kDefaultContainerName});

  const Acquired silent = Acquire(nullptr, kCryptDeleteKeyset | kCryptSilent);
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.error, kNteSilentContext);
  // The answer {0, ""} is the user's cancel; {1, ...} further down is a PIN entered.
  host::Ui().pinAnswers = {{0, ""}};
  const Acquired cancelled = Acquire(nullptr, kCryptDeleteKeyset);
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, kNteKeysetEntryBad);
  // The list has been growing since the reset in SetUp, so 1 also shows that neither the deletion
  // of "OtherProgram" nor the silent attempt opened a dialog.
  EXPECT_EQ(host::Ui().pinPrompts.size(), 1u) << "the cached PIN does not serve a deletion";
  EXPECT_EQ(CertificateOnToken(), certificate_);

  host::Ui().pinAnswers = {{1, "123456"}};
  const Acquired deleted = Acquire(kDefaultContainerName, kCryptDeleteKeyset);
  EXPECT_TRUE(deleted.ok) << std::hex << deleted.error;
  EXPECT_TRUE(ContainersOn(0).empty());
}

TEST_F(TwoTokenAcquireTest, SilentNewKeysetWithSeveralTokensFailsWithoutTheChoice) {
  // A choice is queued on purpose: a dialog shown by mistake would be answered and the creation
  // would succeed, which the checks below would catch.
  host::Ui().deviceChoices = {1};
  const Acquired silent = Acquire("x", kCryptNewKeyset | kCryptSilent);
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.error, kNteSilentContext);
  EXPECT_TRUE(host::Ui().deviceDialogs.empty());
  EXPECT_TRUE(ContainersOn(0).empty());
  EXPECT_TRUE(ContainersOn(1).empty());
}

// A deletion ends other contexts on the same key set as well. Their handles stop resolving, so
// later calls with them, the release included, fail with kNteBadUid instead of reaching freed
// memory.
TEST_F(AcquireTest, DeleteKeysetTearsDownAndFreesTheLiveContextOnIt) {
  MakeKeySet();
  const Acquired live = Acquire(nullptr, 0);
  ASSERT_TRUE(live.ok);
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

// A refused release must have no effect, so the caller can repeat it with flags 0.
TEST_F(AcquireTest, ReleaseWithFlagsIsRefusedAndTheContextStays) {
  MakeKeySet();
  const Acquired context = Acquire(nullptr, 0);
  EXPECT_FALSE(Vel_CPReleaseContext(context.handle, 1));
  EXPECT_EQ(LastError(), kNteBadFlags);
  EXPECT_NE(LookupContext(context.handle), nullptr);
}

// ---- the software container

constexpr char kAesProvider[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char kStrongProvider[] = "Microsoft Strong Cryptographic Provider";

struct Attempt {
  std::string container, provider;
  std::uint32_t type, flags;
};
// The acquirer is a plain function, so its script and its record live in globals. Each test that
// uses it sets all three first; the 1000 refusals left by one test would otherwise make every name
// fail in another.
std::vector<Attempt> attempts;
int refusedVariants = 0;               // names _0 .. refusedVariants-1 are refused
std::vector<std::string> hidden;       // providers the system seems not to have

bool RefusingAcquirer(const char* container, const char* provider, std::uint32_t type,
                      std::uint32_t flags, SoftwareHandle* context) {
  attempts.push_back({container, provider, type, flags});
  // The variant is the number of names already given up for this provider, counted by their
  // creation attempts; the call just recorded is taken off if it is a creation itself. With
  // refusedVariants 2, the first name's open and create both count as 0 and the second name's as
  // 1, so all four are refused. The third name's open counts as 2 and goes through. This relies on
  // each refused open being followed by a create.
  const int variant = static_cast<int>(std::count_if(
      attempts.begin(), attempts.end(), [&](const Attempt& a) {
        return a.provider == provider && (a.flags & kCryptNewKeyset) != 0;
      })) - ((flags & kCryptNewKeyset) != 0 ? 1 : 0);
  if (std::find(hidden.begin(), hidden.end(), provider) != hidden.end() ||
      variant < refusedVariants)
    return false;
  // Past the refusals the system's own provider answers, so the handles are real and
  // ReleaseSoftware has to give them back.
  return software::AcquireContext(container, provider, type, flags, context);
}

// Each name is opened first and created only if that fails. Leaving the creations out lists each
// name once.
std::vector<std::string> NamesTried(const char* provider) {
  std::vector<std::string> names;
  for (const Attempt& a : attempts)
    if (a.provider == provider && (a.flags & kCryptNewKeyset) == 0) names.push_back(a.container);
  return names;
}

void ReleaseSoftware(ProviderContext& context) {
  // The key goes first, because a CryptoAPI key handle is no longer valid once its provider
  // context is released.
  software::DestroyKey(context.SoftwareExchangeKey);
  software::ReleaseContext(context.SoftwareProvider);
}

TEST(SoftwareContainerTest, TheAesProviderComesFirstAndTheOthersServeWithoutIt) {
  attempts.clear();
  refusedVariants = 0;
  hidden.clear();
  ProviderContext withAes;
  ASSERT_EQ(AcquireSoftwareProvider(withAes, RefusingAcquirer), 0u);
  ASSERT_FALSE(attempts.empty());
  EXPECT_EQ(attempts[0].provider, kAesProvider);
  EXPECT_EQ(attempts[0].type, static_cast<std::uint32_t>(PROV_RSA_AES));
  EXPECT_TRUE(NamesTried(kStrongProvider).empty());
  ReleaseSoftware(withAes);

  // A system without it (XP before SP3): the strong provider, as before.
  attempts.clear();
  hidden = {kAesProvider};
  ProviderContext without;
  ASSERT_EQ(AcquireSoftwareProvider(without, RefusingAcquirer), 0u);
  // A missing provider is not recognised as such: all 100 names are tried on it before the strong
  // provider serves with its first name.
  EXPECT_EQ(NamesTried(kAesProvider).size(), 100u);
  EXPECT_EQ(NamesTried(kStrongProvider).size(), 1u);
  EXPECT_EQ(attempts.back().type, static_cast<std::uint32_t>(PROV_RSA_FULL));
  ReleaseSoftware(without);
  hidden.clear();
}

TEST(SoftwareContainerTest, NamesWithASuffixAreTriedWhenTheFirstCannotBeOpened) {
  attempts.clear();
  refusedVariants = 2;
  hidden.clear();
  ProviderContext context;
  ASSERT_EQ(AcquireSoftwareProvider(context, RefusingAcquirer), 0u);
  // The first name has no suffix and the second has _1, so two refused names end at _2.
  EXPECT_EQ(NamesTried(kAesProvider),
            (std::vector<std::string>{"Vel_CSP_CONTAINER_SOFT", "Vel_CSP_CONTAINER_SOFT_1",
                                      "Vel_CSP_CONTAINER_SOFT_2"}));
  // For one name the opening comes first and the creation second, with the same machine key-set
  // flag.
  EXPECT_EQ(attempts[0].flags, kCryptMachineKeyset);
  EXPECT_EQ(attempts[1].flags, kCryptMachineKeyset | kCryptNewKeyset);
  EXPECT_NE(context.SoftwareProvider, 0u);
  EXPECT_NE(context.SoftwareExchangeKey, 0u) << "the container's exchange pair";
  ReleaseSoftware(context);
}

TEST(SoftwareContainerTest, AllHundredNamesOfAProviderFailBeforeTheNextOneIsTried) {
  attempts.clear();
  refusedVariants = 0;
  hidden = {kAesProvider, kStrongProvider};
  ProviderContext context;
  ASSERT_EQ(AcquireSoftwareProvider(context, RefusingAcquirer), 0u);
  const std::vector<std::string> strong = NamesTried(kStrongProvider);
  // The name without a suffix and _1 to _99 make 100.
  ASSERT_EQ(strong.size(), 100u);
  EXPECT_EQ(strong.back(), "Vel_CSP_CONTAINER_SOFT_99");
  EXPECT_EQ(NamesTried("Microsoft Enhanced Cryptographic Provider v1.0").size(), 1u);
  ReleaseSoftware(context);

  attempts.clear();
  hidden.clear();
  // More than the 100 names of any provider, so none of them is let through.
  refusedVariants = 1000;
  ProviderContext none;
  EXPECT_EQ(AcquireSoftwareProvider(none, RefusingAcquirer), kNteFailCode);
  // 100 names, each opened and then created, are 200 calls for a provider; 800 calls are four
  // providers exhausted.
  EXPECT_EQ(attempts.size(), 800u);
  EXPECT_EQ(none.SoftwareProvider, 0u);
}

// A provider that cannot make the exchange pair: the acquisition gives its
// handle back instead of leaving it open.
bool KeyExchangeLessAcquirer(const char*, const char*, std::uint32_t, std::uint32_t,
                             SoftwareHandle* context) {
  HCRYPTPROV handle = 0;
  // A DSS provider signs but has no key exchange, so this gives a real, open handle on which the
  // later exchange-pair step must fail. The requested name, provider and flags are ignored.
  if (!CryptAcquireContextA(&handle, nullptr, MS_DEF_DSS_PROV_A, PROV_DSS, CRYPT_VERIFYCONTEXT))
    return false;
  *context = handle;
  return true;
}

TEST(SoftwareContainerTest, AFailedExchangePairStepReleasesTheSoftwareProvider) {
  ProviderContext context;
  // Only failure is required here, not one particular error code. The two zero fields show that
  // the failed context keeps no handle a later teardown could release again.
  EXPECT_NE(AcquireSoftwareProvider(context, KeyExchangeLessAcquirer), 0u);
  EXPECT_EQ(context.SoftwareProvider, 0u);
  EXPECT_EQ(context.SoftwareExchangeKey, 0u);
}
}  // namespace
}  // namespace vel::test
