// What happens to contexts after acquisition: validation, the shared
// open-device entry, token re-insertion, the teardown, handles that are no
// longer (or never were) valid, the APDUs of a validated call, and many
// threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "card/apdu.h"
#include "platform/host/host_system.h"
#include "provider/acquire.h"
#include "provider/capi_values.h"
#include "tests/win/provider/provider_fixture.h"
#include "token/pin.h"

namespace vel::test {
namespace {
constexpr char kUserPin[] = "123456";
// GET CHALLENGE of 8 bytes: the presence proof of an entry point.
const Bytes kPresenceProof = {0x00, 0x84, 0x00, 0x00, 0x08};

const std::uint8_t* Pin(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

// A call that validates: a PIN handed over as a provider parameter.
std::uint32_t VerifyUserPin(ProviderHandle handle, const char* pin = kUserPin) {
  // Returns 0 when the PIN is accepted. The last error is read only after a failure, so an error
  // left by an earlier call cannot show up in a success.
  return Vel_CPSetProvParam(handle, kPpKeyExchangePin, Pin(pin), 0) ? 0 : LastError();
}

// Tells only whether the cache holds a PIN for this serial: a lookup result of 0 means found, and
// the PIN copied out is dropped.
bool CachedPinFor(const char* serial) {
  char pin[kPinFieldSize] = {};
  return PinCacheLookup(serial, pin) == 0;
}

class LifecycleTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    MakeKeySet();
  }
};

// crypt32 acquires and releases short-lived contexts of its own: releasing
// one must leave the others on the token working.
TEST_F(LifecycleTest, TheSharedEntryLivesWhileAnyContextUsesItAndClosesWithTheLast) {
  const Acquired owner = Acquire(nullptr, 0);
  const Acquired other = Acquire(nullptr, 0);
  ASSERT_TRUE(owner.ok && other.ok);
  const std::vector<OpenDevice> entries = ListedOpenDevices();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Owner, LookupContext(owner.handle)->SoftwareProvider);

  EXPECT_EQ(Release(owner.handle), 0u);
  ASSERT_EQ(ListedOpenDevices().size(), 1u);
  EXPECT_EQ(ListedOpenDevices()[0].Device, entries[0].Device) << "the same open token";
  EXPECT_EQ(ListedOpenDevices()[0].Owner, LookupContext(other.handle)->SoftwareProvider);
  EXPECT_EQ(VerifyUserPin(other.handle), 0u);
  EXPECT_FALSE(LookupContext(other.handle)->TornDown);

  EXPECT_EQ(Release(other.handle), 0u);
  EXPECT_TRUE(ListedOpenDevices().empty());
}

// Another program holding the token past the wait fails that call, not the context.
TEST_F(LifecycleTest, ATokenLockWaitThatRunsOutFailsTheCallAndKeepsTheContext) {
  const Acquired context = Acquire(nullptr, 0);
  ASSERT_TRUE(context.ok);
  host::SetLockWaitLimit(std::chrono::milliseconds(50));
  std::promise<void> taken, done;
  std::thread holder([&] {
    LockUKey();
    taken.set_value();
    done.get_future().wait();
    UnlockUKey();
  });
  taken.get_future().wait();
  EXPECT_EQ(VerifyUserPin(context.handle), kNteFailCode);
  done.set_value();
  holder.join();
  host::SetLockWaitLimit(host::kTokenLockWaitLimit);
  EXPECT_FALSE(LookupContext(context.handle)->TornDown);
  EXPECT_EQ(VerifyUserPin(context.handle), 0u);
}

TEST_F(LifecycleTest, ReinsertedTokenIsReopenedAndMustBeUnlockedAgain) {
  const Acquired context = Acquire(nullptr, 0);
  // The PIN is verified first so that there is state to lose: the PinVerified flag and the cached
  // PIN.
  ASSERT_EQ(VerifyUserPin(context.handle), 0u);
  const ContextRef record = LookupContext(context.handle);
  EXPECT_EQ(record->PinVerified, 1);
  ASSERT_TRUE(CachedPinFor(record->SerialNumber));
  const DeviceHandle before = ListedOpenDevices().at(0).Device;

  const std::string name = TokenName(0);
  // Both steps happen between two provider calls, so the context can notice them only when the
  // next call validates it.
  ASSERT_TRUE(Service().RemoveToken(name));
  ASSERT_TRUE(Service().InsertToken(name));
  std::uint32_t length = 0;
  // A size query that needs no PIN is enough to trigger the reopening. It succeeds, so the caller
  // learns of the lost PIN state only through later calls.
  EXPECT_TRUE(Vel_CPGetProvParam(context.handle, kPpContainer, nullptr, &length, 0));
  EXPECT_EQ(LastError(), 0u);
  EXPECT_FALSE(record->TornDown);
  EXPECT_EQ(record->PinVerified, 0);
  EXPECT_FALSE(CachedPinFor(record->SerialNumber));
  const std::vector<OpenDevice> entries = ListedOpenDevices();
  ASSERT_EQ(entries.size(), 1u);
  // The reopened device has a new handle, and the shared entry and the context must agree on it. A
  // context left with the old handle would talk to a closed device.
  EXPECT_NE(entries[0].Device, before);
  EXPECT_EQ(entries[0].Device, record->Device.load());
  EXPECT_EQ(VerifyUserPin(context.handle), 0u);
}

// Any sign that the token was away forgets its PIN: it may have been in
// other hands meanwhile.
TEST_F(LifecycleTest, ATokenSeenAwayHasItsPinForgotten) {
  const Acquired context = Acquire(nullptr, 0);
  ASSERT_EQ(VerifyUserPin(context.handle), 0u);
  const std::string serial = LookupContext(context.handle)->SerialNumber;
  const std::string name = TokenName(0);
  // Pulled once the call's check had proven it there: the call fails, and
  // the next call's check finds it away.
  Service().RemoveAfterApdus(1);
  EXPECT_EQ(VerifyUserPin(context.handle), kNteFailCode);
  ASSERT_TRUE(CachedPinFor(serial.c_str()));
  EXPECT_EQ(VerifyUserPin(context.handle), kScardNoSmartcard);
  EXPECT_FALSE(CachedPinFor(serial.c_str()));
  ASSERT_TRUE(Service().InsertToken(name));

  // Pulled and put back while no context had the token open.
  const Acquired unlocking = Acquire(nullptr, 0);
  ASSERT_EQ(VerifyUserPin(unlocking.handle), 0u);
  ASSERT_EQ(Release(unlocking.handle), 0u);
  ASSERT_TRUE(CachedPinFor(serial.c_str()));
  ASSERT_TRUE(Service().RemoveToken(name));
  ASSERT_TRUE(Service().InsertToken(name));
  ASSERT_TRUE(Acquire(nullptr, 0).ok);
  EXPECT_FALSE(CachedPinFor(serial.c_str()));
}

TEST_F(LifecycleTest, AnotherTokenUnderTheSameNameTearsTheContextDown) {
  const Acquired context = Acquire(nullptr, 0);
  ASSERT_EQ(VerifyUserPin(context.handle), 0u);
  // A service whose token 0 carries another serial, as if another token
  // were plugged in under the same name.
  sim::ServiceOptions options;
  // The second service keeps its state in its own folder, so that it does not touch the files of
  // the fixture's service.
  options.stateDirectory = StateDirectory() + "-other";
  options.serialBase = 0x0000009999000000ull;
  {
    sim::DeviceService other(options);
    Transport().SetService(&other);
    EXPECT_EQ(VerifyUserPin(context.handle), kScardNoSmartcard);
    // The transport was given the address of a local object, so the fixture's service must be back
    // in place before the block ends and destroys that object.
    Transport().SetService(&Service());
  }
  std::filesystem::remove_all(options.stateDirectory);
  // The first token is reachable again here, but the tear-down is final: the context stays refused
  // and has to be released and acquired anew.
  EXPECT_TRUE(LookupContext(context.handle)->TornDown);
  EXPECT_TRUE(ListedOpenDevices().empty());
  EXPECT_EQ(Release(context.handle), kScardNoSmartcard);
}

// Objects belong to a context through its number in their Owner field. The test fills several
// lists for one context and one list for another, then releases the first.
TEST_F(LifecycleTest, ReleaseTearsDownEveryObjectOfTheContextAndNoOther) {
  const Acquired mine = Acquire(nullptr, 0);
  const Acquired theirs = Acquire(nullptr, 0);
  const std::uint16_t owner = LookupContext(mine.handle)->ContextNumber;
  std::vector<ProviderHandle> handles;
  // Appends one key to the given list and notes its handle. The kind follows the list: session
  // keys get the session kind, the others the token kind.
  auto addKey = [&](KeyList list, std::uint16_t number) {
    auto key = std::make_shared<KeyObject>();
    key->Owner = number;
    key->Kind = list == KeyList::Session ? kKindSessionKey : kKindTokenKey;
    key->PublicKeyRef = {1, 2, 3};
    handles.push_back(AppendKey(list, key));
  };
  // Most lists get more than one object, so a tear-down that stops at the first match or skips a
  // neighbour leaves a count behind.
  for (int i = 0; i < 3; ++i) {
    auto hash = std::make_shared<HashObject>();
    hash->Owner = owner;
    handles.push_back(AppendHash(hash));
  }
  addKey(KeyList::Session, owner);
  addKey(KeyList::Session, owner);
  addKey(KeyList::Exchange, owner);
  addKey(KeyList::Exchange, owner);
  auto cert = std::make_shared<CertCacheEntry>();
  AppendCertEntry(CertCache::Signature, cert, owner);
  const std::uint16_t otherOwner = LookupContext(theirs.handle)->ContextNumber;
  auto kept = std::make_shared<KeyObject>();
  kept->Owner = otherOwner;
  const ProviderHandle keptHandle = AppendKey(KeyList::Session, kept);

  ASSERT_EQ(Release(mine.handle), 0u);
  const RegistryCounts left = CountRegistries();
  // One sum covers three lists: 3 hashes, 2 exchange keys and 1 certificate entry were added, and
  // all 6 must be gone.
  EXPECT_EQ(left.hashes + left.exchangeKeys + left.signatureCerts, 0);
  // Three session keys were listed, two of them owned by the released context, so the one left is
  // the other context's.
  EXPECT_EQ(left.sessionKeys, 1);
  // The vector mixes key and hash handles, so each one is tried with both lookups.
  for (ProviderHandle handle : handles) {
    EXPECT_EQ(LookupKey(handle), nullptr);
    EXPECT_EQ(LookupHash(handle), nullptr);
  }
  EXPECT_EQ(LookupKey(keptHandle), kept);
  UnlinkKey(KeyList::Session, *kept);
}

TEST_F(LifecycleTest, StaleForgedAndForeignProviderHandlesAreRefused) {
  const Acquired live = Acquire(nullptr, 0);
  const Acquired released = Acquire(nullptr, 0);
  ASSERT_EQ(Release(released.handle), 0u);
  auto key = std::make_shared<KeyObject>();
  // This handle is live but names a key, so it must be refused for its kind and not for being
  // unknown.
  const ProviderHandle keyHandle = AppendKey(KeyList::Unlisted, key);

  for (ProviderHandle bad : {released.handle, keyHandle, ProviderHandle{0}, live.handle + 1,
                             ProviderHandle{0x40FF007F}, ~live.handle}) {
    std::uint32_t length = 0;
    const bool answered = Vel_CPGetProvParam(bad, kPpName, nullptr, &length, 0);
    // Checked before the result, so that no later call can overwrite the last error.
    EXPECT_EQ(LastError(), kNteBadUid);
    EXPECT_FALSE(answered) << bad;
    EXPECT_EQ(VerifyUserPin(bad), kNteBadUid);
    EXPECT_EQ(Release(bad), kNteBadUid);
  }
  EXPECT_EQ(VerifyUserPin(live.handle), 0u) << "the live context is untouched";
  // No context was set as owner of this key, so the test unlinks it itself. The fixture expects
  // the unlisted keys to be empty at the end.
  UnlinkKey(KeyList::Unlisted, *key);
}

TEST_F(LifecycleTest, AValidatedCallSendsThePresenceProofThenItsOwnCommandsOnly) {
  const Acquired context = Acquire(nullptr, 0);
  ClearTrace();
  std::uint32_t length = 0;
  ASSERT_TRUE(Vel_CPGetProvParam(context.handle, kPpName, nullptr, &length, 0));
  // The open-device entry's liveness test proves the token present, and the
  // validation's presence test takes that proof: 8 random bytes, once.
  EXPECT_EQ(TracedCommands(), std::vector<Bytes>{kPresenceProof});

  ClearTrace();
  ASSERT_EQ(VerifyUserPin(context.handle), 0u);
  const std::vector<Bytes> withPin = TracedCommands();
  ClearTrace();
  ASSERT_EQ(Vel_ToKenVerifyUser(LookupContext(context.handle)->Device, kUserPin, 6), 0);
  const std::vector<Bytes> verifyAlone = TracedCommands();
  // The refresh before the PIN takes the validation's proof too.
  ASSERT_EQ(withPin.size(), 1 + verifyAlone.size());
  EXPECT_EQ(withPin[0], kPresenceProof);
  // Random and MAC bytes differ from run to run; the commands themselves
  // (class, instruction, parameters) must be the same.
  auto heads = [](auto first, auto last) {
    std::vector<Bytes> result;
    for (; first != last; ++first) result.emplace_back(first->begin(), first->begin() + 4);
    return result;
  };
  EXPECT_EQ(heads(withPin.begin() + 1, withPin.end()),
            heads(verifyAlone.begin(), verifyAlone.end()));
}

// The checks of one entry point share its proof, until an exchange brings no
// answer: then the next check asks the token again, and finds it gone when it is.
TEST_F(LifecycleTest, OneProofServesAnEntryPointUntilAnExchangeGoesUnanswered) {
  const Acquired context = Acquire(nullptr, 0);
  ASSERT_EQ(VerifyUserPin(context.handle), 0u);
  ProviderContext& record = *LookupContext(context.handle);
  ClearTrace();
  ASSERT_NE(RefreshContextDevice(record), 0u);
  ASSERT_NE(RefreshContextDevice(record), 0u);
  EXPECT_EQ(TracedCommands().size(), 2u) << "outside an entry point every check asks";
  {
    const PresenceScope entryPoint;
    ClearTrace();
    ASSERT_NE(RefreshContextDevice(record), 0u);
    ASSERT_NE(RefreshContextDevice(record), 0u);
    EXPECT_EQ(TracedCommands(), std::vector<Bytes>{kPresenceProof});
    std::uint8_t challenge[8];
    Transport().QueueFailure();
    ASSERT_EQ(GetChallenge(record.Device, challenge, sizeof challenge, nullptr), -1);
    ASSERT_NE(RefreshContextDevice(record), 0u);
    EXPECT_EQ(TracedCommands(), (std::vector<Bytes>{kPresenceProof, kPresenceProof}));

    ASSERT_TRUE(Service().RemoveToken(TokenName(0)));
    ASSERT_EQ(GetChallenge(record.Device, challenge, sizeof challenge, nullptr), -1);
    TokenLockHold hold;
    EXPECT_EQ(ValidateContext(record, hold), kScardNoSmartcard);
  }
  EXPECT_TRUE(record.TornDown);
  EXPECT_FALSE(CachedPinFor(record.SerialNumber));
}

TEST_F(LifecycleTest, EightThreadsAcquireQueryAndReleaseWithoutLosingARecord) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  std::atomic<int> failures{0};
  std::mutex issuedMutex;
  std::set<ProviderHandle> issued;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        ProviderHandle handle = 0;
        // Called directly and not through Acquire, which appends to a vector of the fixture that
        // no lock guards.
        if (!Vel_CPAcquireContext(&handle, nullptr, 0, nullptr)) {
          ++failures;
          continue;
        }
        {
          std::lock_guard<std::mutex> hold(issuedMutex);
          // Handles stay in the set after their release, so a number given out again later counts
          // as a failure too.
          if (!issued.insert(handle).second) ++failures;  // handed out twice
        }
        std::uint8_t data[88];
        std::uint32_t length = sizeof data;
        // Another thread's release may take the shared entry with it: the
        // token then counts as gone for this context, which is the rule.
        if (!Vel_CPGetProvParam(handle, kPpEnumAlgsEx, data, &length, 0) &&
            LastError() != kErrorNoMoreItems)
          ++failures;
        length = sizeof data;
        if (!Vel_CPGetProvParam(handle, kPpName, data, &length, 0)) ++failures;
        if (!Vel_CPReleaseContext(handle, 0) && LastError() != kScardNoSmartcard) ++failures;
        // Whatever the first release reported, it must have freed the record, so the second one
        // finds no such handle.
        if (Vel_CPReleaseContext(handle, 0) || LastError() != kNteBadUid) ++failures;
        // Asked on the thread that made the calls, because the fixture's own check at tear-down
        // covers only the main thread.
        if (UnlockUKey() != static_cast<int>(kErrorNotOwner)) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 12 rounds each must give 96 different handles.
  EXPECT_EQ(issued.size(), static_cast<std::size_t>(kThreads * kRounds));
  // The fixture's tear-down checks that no record is left in any list.
}
}  // namespace
}  // namespace vel::test
