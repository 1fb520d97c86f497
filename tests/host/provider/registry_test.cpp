// The handle table and the lists: numbering, unlinking, and handles that must
// find nothing once their record is gone (under ASan a freed record reached
// through a stale handle would be reported).
#include <gtest/gtest.h>

#include <cstring>

#include "provider/registry.h"

namespace vel {
namespace {
// The record has no handle or number until RegisterContext. The container name is "C" for each
// one, which the lookup by container relies on, and strcpy checks no length, so serials must stay
// short.
ContextRef NewContext(const char* serial = "S1") {
  auto context = std::make_shared<ProviderContext>();
  std::strcpy(context->SerialNumber, serial);
  std::strcpy(context->ContainerName, "C");
  return context;
}

// The device value comes from the first character of the serial: "A" gives 0x141, while "S1" and
// "S3" both give 0x153. The owner is matched against a context's SoftwareProvider, not against its
// ProviderHandle.
OpenDevice Device(const char* serial, SoftwareHandle owner) {
  OpenDevice entry;
  std::strcpy(entry.SerialNumber, serial);
  entry.Device = 0x100 + serial[0];
  entry.Owner = owner;
  return entry;
}

// Takes a context out entirely, as a release does.
void Drop(const ContextRef& context) {
  // Both steps are needed: one takes the record off the list, the other ends its handle, and the
  // fixture counts listed contexts and live handles separately.
  UnlinkContext(*context);
  RetireContextHandle(*context);
}

// The registries outlive a single test, so each test has to empty what it filled; otherwise
// numbers and counts would carry over into the next one.
class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    const RegistryCounts left = CountRegistries();
    EXPECT_EQ(left.contexts + left.hashes + left.sessionKeys + left.exchangeKeys +
                  left.signatureKeys + left.unlistedKeys + left.openDevices + left.liveHandles +
                  left.signatureCerts + left.exchangeCerts,
              0);
  }
};

TEST_F(RegistryTest, ContextNumbersFollowTheLastListedContext) {
  ContextRef a = NewContext(), b = NewContext(), c = NewContext();
  RegisterContext(a);
  RegisterContext(b);
  EXPECT_EQ(a->ContextNumber, 1);
  EXPECT_EQ(b->ContextNumber, 2);
  Drop(a);
  // The number is the last listed one plus one, not the length of the list: only number 2 is
  // listed here, and c gets 3.
  RegisterContext(c);  // behind 2, whatever was released before
  EXPECT_EQ(c->ContextNumber, 3);
  Drop(c);
  ContextRef d = NewContext();
  // With c gone its number is free again, so d gets 3 as well. Unlike handles, context numbers do
  // come back.
  RegisterContext(d);  // the new last is 2
  EXPECT_EQ(d->ContextNumber, 3);
  EXPECT_EQ(ListedContextNumbers(), (std::vector<std::uint16_t>{2, 3}));
  Drop(b);
  Drop(d);
  ContextRef e = NewContext();
  RegisterContext(e);
  EXPECT_EQ(e->ContextNumber, 1);
  Drop(e);
}

TEST_F(RegistryTest, KeyAndHashListsNumberOnTheirOwnAndTakeWhatAnOwnerHas) {
  std::vector<KeyRef> keys;
  // The owners alternate so that taking the keys of 7 has to step over the key of 8 in the middle.
  for (std::uint16_t owner : {7, 8, 7}) {
    auto key = std::make_shared<KeyObject>();
    key->Owner = owner;
    AppendKey(KeyList::Exchange, key);
    keys.push_back(key);
  }
  auto session = std::make_shared<KeyObject>();
  session->Owner = 7;
  AppendKey(KeyList::Session, session);
  // Each list counts for itself: the third exchange key is 3, while the session key added after it
  // is 1.
  EXPECT_EQ(keys[2]->KeyNumber, 3);
  EXPECT_EQ(session->KeyNumber, 1);
  auto hash = std::make_shared<HashObject>();
  hash->Owner = 7;
  AppendHash(hash);
  EXPECT_EQ(hash->HashNumber, 1);

  // This takes the first and third key and ends their handles. The session key of the same owner
  // stays, because only the named list is searched; its own unlinking below still succeeds.
  EXPECT_EQ(TakeKeysOwnedBy(KeyList::Exchange, 7).size(), 2u);
  EXPECT_EQ(LookupKey(keys[0]->Handle), nullptr);
  EXPECT_EQ(LookupKey(keys[1]->Handle), keys[1]);
  EXPECT_TRUE(UnlinkKey(KeyList::Exchange, *keys[1]));
  // The test still holds the record, but it is no longer listed, so a second unlinking reports
  // false.
  EXPECT_FALSE(UnlinkKey(KeyList::Exchange, *keys[1]));
  // Naming the wrong list finds nothing and leaves the key where it is, as the next call shows.
  EXPECT_FALSE(UnlinkKey(KeyList::Signature, *session));
  EXPECT_TRUE(UnlinkKey(KeyList::Session, *session));
  EXPECT_EQ(TakeHashesOwnedBy(7).size(), 1u);
  EXPECT_EQ(LookupHash(hash->Handle), nullptr);
}

TEST_F(RegistryTest, StaleForgedAndForeignHandlesFindNothing) {
  ContextRef context = NewContext();
  const ProviderHandle handle = RegisterContext(context);
  auto key = std::make_shared<KeyObject>();
  // An unlisted key gets a handle like the others, and has to be unlinked under KeyList::Unlisted
  // at the end.
  const ProviderHandle keyHandle = AppendKey(KeyList::Unlisted, key);
  auto hash = std::make_shared<HashObject>();
  const ProviderHandle hashHandle = AppendHash(hash);

  EXPECT_EQ(LookupContext(handle), context);
  EXPECT_EQ(LookupContext(keyHandle), nullptr);   // a key handle as a provider handle
  EXPECT_EQ(LookupKey(hashHandle), nullptr);
  EXPECT_EQ(LookupHash(handle), nullptr);
  // The values tried are zero, a small number, the neighbour of a live handle, that handle with
  // bit 16 flipped, and all bits set.
  for (ProviderHandle forged : {ProviderHandle{0}, ProviderHandle{1}, handle + 1,
                                handle ^ (ProviderHandle{1} << 16), ~ProviderHandle{0}})
    EXPECT_EQ(LookupContext(forged), nullptr) << forged;

  Drop(context);
  context.reset();  // the record is freed now; the handle must not reach it
  EXPECT_EQ(LookupContext(handle), nullptr);
  ContextRef next = NewContext();
  // The new record may get the address of the freed one, so a handle made from the address alone
  // could repeat here.
  const ProviderHandle reused = RegisterContext(next);
  EXPECT_NE(reused, handle) << "a value is never handed out twice";
  EXPECT_EQ(LookupContext(handle), nullptr);
  Drop(next);
  EXPECT_TRUE(UnlinkKey(KeyList::Unlisted, *key));
  EXPECT_TRUE(UnlinkHash(*hash));
  EXPECT_EQ(LookupKey(keyHandle), nullptr);
}

TEST_F(RegistryTest, OpenDevicesAreFoundBySerialAndReleasedByOwner) {
  AppendOpenDevice(Device("A", 1));
  AppendOpenDevice(Device("B", 2));
  AppendOpenDevice(Device("C", 1));
  // Taking out the first entry must leave the two behind it reachable.
  EXPECT_TRUE(UnlinkOpenDevice("A"));
  ASSERT_EQ(ListedOpenDevices().size(), 2u);
  EXPECT_TRUE(FindOpenDevice("B").has_value());
  EXPECT_TRUE(FindOpenDevice("C").has_value());
  EXPECT_FALSE(FindOpenDevice("A").has_value());

  SetOpenDeviceHandle("B", 77);
  EXPECT_EQ(FindOpenDevice("B")->Device, 77u);
  OpenDevice rewritten = Device("C", 9);
  // The entry is found by its serial and its owner goes from 1 to 9. The unknown serial "Z" is
  // refused and not added, or owner 9 would have two entries below.
  EXPECT_TRUE(RewriteOpenDevice(rewritten));
  EXPECT_FALSE(RewriteOpenDevice(Device("Z", 9)));
  // No context is registered in this test, so there is nobody to hand an entry to and each one is
  // returned.
  EXPECT_EQ(TakeOrHandOverOpenDevices(9).size(), 1u);
  EXPECT_EQ(TakeOrHandOverOpenDevices(2).size(), 1u);
  EXPECT_TRUE(ListedOpenDevices().empty());
}

TEST_F(RegistryTest, AnOpenDeviceStillInUsePassesToAnotherContextOnItsSerial) {
  ContextRef owner = NewContext("S1"), other = NewContext("S1"), elsewhere = NewContext("S2");
  owner->SoftwareProvider = 1;
  other->SoftwareProvider = 2;
  elsewhere->SoftwareProvider = 3;
  for (const ContextRef& context : {owner, other, elsewhere}) RegisterContext(context);
  AppendOpenDevice(Device("S1", 1));
  AppendOpenDevice(Device("S3", 1));
  // The owner leaves the list before its devices are dealt with, so the only context remaining on
  // S1 is the other one.
  Drop(owner);
  // The S1 entry passes to provider 2, which is on the same serial. S3 has no context and is
  // returned; the context on S2 receives neither.
  const std::vector<OpenDevice> closed = TakeOrHandOverOpenDevices(1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_STREQ(closed[0].SerialNumber, "S3");
  ASSERT_TRUE(FindOpenDevice("S1").has_value());
  EXPECT_EQ(FindOpenDevice("S1")->Owner, 2u);
  Drop(other);
  // With no context left on S1, the entry that was handed over is now returned too.
  EXPECT_EQ(TakeOrHandOverOpenDevices(2).size(), 1u);
  Drop(elsewhere);
}

TEST_F(RegistryTest, CertificateEntriesAreKeptPerCacheAndOwner) {
  auto entry = std::make_shared<CertCacheEntry>();
  // The owner is written into the entry by the call itself, and later lookups need both the cache
  // and this owner to match.
  AppendCertEntry(CertCache::Exchange, entry, 4);
  EXPECT_EQ(entry->Owner, 4);
  EXPECT_EQ(FindCertEntry(CertCache::Exchange, 4), entry);
  EXPECT_EQ(FindCertEntry(CertCache::Signature, 4), nullptr);
  EXPECT_FALSE(UnlinkCertEntry(CertCache::Signature, *entry));
  EXPECT_TRUE(UnlinkCertEntry(CertCache::Exchange, *entry));
}

TEST_F(RegistryTest, PinsAreForgottenOnlyOnTheSerial) {
  ContextRef a = NewContext("S1"), b = NewContext("S2");
  RegisterContext(a);
  RegisterContext(b);
  // The three members are set on both contexts first, so that a cleared one on a and an untouched
  // one on b can be told apart.
  for (const ContextRef& context : {a, b}) {
    context->PinVerified = 1;
    context->HoldsPin = true;
    context->PinForPrivateKey = true;
  }
  ForgetPinsOfSerial("S1");
  EXPECT_EQ(a->PinVerified, 0);
  EXPECT_FALSE(a->HoldsPin);
  EXPECT_FALSE(a->PinForPrivateKey);
  EXPECT_EQ(b->PinVerified, 1);
  EXPECT_TRUE(b->HoldsPin);
  EXPECT_TRUE(b->PinForPrivateKey);
  // Serial and container must both match: b is in a container "C" too, but on S2.
  EXPECT_EQ(ContextsOnContainer("S1", "C"), std::vector<ContextRef>{a});
  EXPECT_TRUE(ContextsOnContainer("S1", "D").empty());
  Drop(a);
  Drop(b);
}
}  // namespace
}  // namespace vel
