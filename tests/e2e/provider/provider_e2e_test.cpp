// The provider's context and parameter entry points in the real module over
// devsvc.exe on the real pipe: every acquisition flag on one and on two
// tokens, the parameters a CryptoSPI caller asks for, a PIN, re-insertion
// through the service's control pipe, and the selection dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/provider/provider_module.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
// Calls the provider's entry points directly through the function table of a ProviderModule, with
// no advapi32 between, so flags and error codes are seen as the module returns them. The fixture
// starts the module before the test body, and its helpers turn the BOOL and GetLastError
// convention into plain values: a handle or text with the failure kept in error_, or an error code
// where 0 is success. The tests are sequences whose later steps rest on the token's state after
// the earlier ones: no key set, created, deleted, or token removed.
constexpr DWORD kVerifyContext = 0xF0000000;
constexpr DWORD kNewKeyset = 0x8;
constexpr DWORD kDeleteKeyset = 0x10;
constexpr DWORD kSilent = 0x40;
// Starts an enumeration at its first entry; the following calls pass 0 to go on from there.
constexpr DWORD kFirst = 1;
constexpr DWORD kPpEnumAlgs = 1, kPpEnumContainers = 2, kPpName = 4, kPpContainer = 6,
                kPpEnumAlgsEx = 22, kPpKeyExchangePin = 32;
constexpr DWORD kNteBadFlags = 0x80090009;
constexpr DWORD kNteFail = 0x80090020;
constexpr DWORD kNteBadUid = 0x80090001;
constexpr DWORD kNteExists = 0x8009000F;
constexpr DWORD kNteBadKeyset = 0x80090016;
constexpr DWORD kScardNoSmartcard = 0x8010000C;
constexpr DWORD kErrorNoMoreItems = 259;
constexpr char kDefaultContainer[] = "Orlo_Online_Bank_Cert";

class ProviderE2eTest : public ::testing::Test {
 protected:
  // The count only reaches the module here; the start waits for SetUp, where a failed ASSERT keeps
  // the test body from running.
  explicit ProviderE2eTest(int tokens = 1) : module_(tokens) {}
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(module_.Start(&why)) << why;
  }
  const ProviderExports& Api() { return module_.Api(); }

  // The handle, or 0 with the error in error_.
  ProvHandle Acquire(const char* container, DWORD flags) {
    ProvHandle provider = 0;
    if (!Api().AcquireContext(&provider, container, flags, nullptr)) {
      error_ = GetLastError();
      return 0;
    }
    // The last error is not cleared before the call, so a successful acquisition must leave 0
    // itself, even right after a failed one.
    EXPECT_EQ(GetLastError(), 0u);
    return provider;
  }
  DWORD Release(ProvHandle provider) {
    return Api().ReleaseContext(provider, 0) ? 0 : GetLastError();
  }
  // The marker "<failed>" keeps a failed call apart from a parameter that is an empty string; the
  // reason is then in error_.
  std::string Text(ProvHandle provider, DWORD parameter, DWORD flags = 0) {
    char text[128] = {};
    DWORD length = sizeof text;
    if (!Api().GetProvParam(provider, parameter, reinterpret_cast<BYTE*>(text), &length, flags)) {
      error_ = GetLastError();
      return "<failed>";
    }
    return text;
  }
  // Collects names until a call fails, whatever the error, so a failure on the first call gives an
  // empty list.
  std::vector<std::string> Containers(ProvHandle provider) {
    std::vector<std::string> names;
    for (DWORD flags = kFirst;; flags = 0) {
      const std::string name = Text(provider, kPpEnumContainers, flags);
      if (name == "<failed>") break;
      names.push_back(name);
    }
    return names;
  }
  // Serves both enumerations, since PROV_ENUMALGS and PROV_ENUMALGS_EX both begin with the 4-byte
  // algorithm id.
  std::vector<DWORD> Algorithms(ProvHandle provider, DWORD parameter) {
    std::vector<DWORD> ids;
    // Room for the larger record, PROV_ENUMALGS_EX: six DWORDs, a 20-byte name, one DWORD and a
    // 40-byte long name, 24 + 20 + 4 + 40 = 88.
    BYTE record[88];
    DWORD length = sizeof record;
    // The length is in and out: a call may replace it with the size of its record, so it is set
    // back to 88 before the next one.
    for (DWORD flags = kFirst; Api().GetProvParam(provider, parameter, record, &length, flags);
         flags = 0, length = sizeof record) {
      DWORD id;
      std::memcpy(&id, record, 4);
      ids.push_back(id);
    }
    // Proves that the list ended because it was exhausted, not because a call in the middle
    // failed.
    EXPECT_EQ(GetLastError(), kErrorNoMoreItems);
    return ids;
  }
  DWORD SetPin(ProvHandle provider, const char* pin) {
    return Api().SetProvParam(provider, kPpKeyExchangePin, reinterpret_cast<const BYTE*>(pin), 0)
               ? 0
               : GetLastError();
  }

  ProviderModule module_;
  // Written by Acquire and Text on failure and not reset on success, so it has a meaning only
  // right after one of them failed.
  DWORD error_ = 0;
};

TEST_F(ProviderE2eTest, EveryFlagOnOneTokenAndWhatACallerAsks) {
  EXPECT_EQ(Acquire(nullptr, 0), 0u);
  EXPECT_EQ(error_, kNteBadKeyset) << "no key set on a fresh token";
  // Opens although no key set exists yet, and the name given does not matter: the container
  // reported below is the default one.
  const ProvHandle verify = Acquire("any", kVerifyContext | kSilent);
  ASSERT_NE(verify, 0u);
  EXPECT_EQ(Text(verify, kPpContainer), kDefaultContainer);
  EXPECT_TRUE(Containers(verify).empty()) << "a verify-only context writes nothing";
  const ProvHandle created = Acquire(nullptr, kNewKeyset);
  ASSERT_NE(created, 0u) << std::hex << error_;
  // The token already holds the key set made above, so a second creation is refused.
  EXPECT_EQ(Acquire(nullptr, kNewKeyset), 0u);
  EXPECT_EQ(error_, kNteExists);

  const ProvHandle plain = Acquire(nullptr, 0);
  ASSERT_NE(plain, 0u) << std::hex << error_;
  EXPECT_EQ(Text(plain, kPpName), "Quen Cryptographic Service Provider v2.0.0");
  EXPECT_EQ(Text(plain, kPpContainer), kDefaultContainer);
  // The module's 11 entries, then the AES provider's SHA-256/384/512 and AES-128/192/256.
  const std::vector<DWORD> delegated = {0x660E, 0x660F, 0x6610, 0x800C, 0x800D, 0x800E};
  for (DWORD parameter : {kPpEnumAlgs, kPpEnumAlgsEx}) {
    const std::vector<DWORD> listed = Algorithms(plain, parameter);
    // 11 + 6 = 17 entries. The ASSERT also guards the iterator arithmetic below, which needs at
    // least 11; the rest is sorted because its order is not part of the check.
    ASSERT_EQ(listed.size(), 11u + delegated.size());
    std::vector<DWORD> beyond(listed.begin() + 11, listed.end());
    std::sort(beyond.begin(), beyond.end());
    EXPECT_EQ(beyond, delegated);
  }
  EXPECT_EQ(Containers(plain), std::vector<std::string>{kDefaultContainer});
  EXPECT_EQ(SetPin(plain, "000000"), kNteFail);
  EXPECT_EQ(SetPin(plain, "123456"), 0u);
  // Creating and deleting in one call is refused, and the key set survives it: the deletion below
  // still finds it.
  EXPECT_EQ(Acquire(nullptr, kNewKeyset | kDeleteKeyset), 0u);
  EXPECT_EQ(error_, kNteBadFlags);

  // Starts at a value other than 0, so the check below proves that the deletion itself wrote 0: it
  // succeeds without giving out a context.
  ProvHandle deleted = 77;
  ASSERT_TRUE(Api().AcquireContext(&deleted, nullptr, kDeleteKeyset, nullptr));
  EXPECT_EQ(deleted, 0u);
  // The contexts on the key set went with it; the verify-only context stays,
  // and the token's open-device entry passed to it.
  EXPECT_EQ(Release(plain), kNteBadUid);
  EXPECT_EQ(Release(created), kNteBadUid);
  EXPECT_EQ(Release(verify), 0u);
}

TEST_F(ProviderE2eTest, ReinsertionThroughTheServicesControl) {
  const ProvHandle provider = Acquire(nullptr, kNewKeyset);
  ASSERT_NE(provider, 0u);
  ASSERT_EQ(SetPin(provider, "123456"), 0u);
  ASSERT_EQ(module_.Service().Control("remove VEL USB Token 0"), "ok");
  ASSERT_EQ(module_.Service().Control("insert VEL USB Token 0"), "ok");
  // The handle from before the removal is used again without a new acquisition.
  EXPECT_EQ(SetPin(provider, "123456"), 0u) << "the same token is opened again";

  ASSERT_EQ(module_.Service().Control("remove VEL USB Token 0"), "ok");
  EXPECT_EQ(SetPin(provider, "123456"), kScardNoSmartcard);
  // Reports the missing token but gives up the context all the same: the second release no longer
  // knows the handle.
  EXPECT_EQ(Release(provider), kScardNoSmartcard);
  EXPECT_EQ(Release(provider), kNteBadUid);
}

class TwoTokenE2eTest : public ProviderE2eTest {
 protected:
  TwoTokenE2eTest() : ProviderE2eTest(2) {}
};

TEST_F(TwoTokenE2eTest, NewKeysetLetsTheUserChooseAndTheOthersFindIt) {
  ProvHandle created = 0;
  BOOL ok = FALSE;
  // The acquisition does not return until its dialog is closed, so the robot has to work the
  // dialog while the call is still running.
  RunWithRobot(
      [&](DWORD thread) {
        HWND dialog = WaitForDialog(thread, nullptr);
        // A failed ASSERT leaves just this lambda, not the test, so the result of the acquisition
        // is checked again after the robot is done.
        ASSERT_NE(dialog, nullptr) << "selection dialog not shown";
        HWND list = GetDlgItem(dialog, IDC_DEVICE_LIST);
        ASSERT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 2);
        // Index 1 is the second token, which leaves the first one empty for the searches below.
        // LB_SETCURSEL sends the dialog no LBN_SELCHANGE, so the next call sends it by hand.
        SendMessageW(list, LB_SETCURSEL, 1, 0);
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_DEVICE_LIST, LBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(list));
        PostButton(dialog, IDOK);
      },
      [&] { ok = Api().AcquireContext(&created, "x", kNewKeyset, nullptr); });
  ASSERT_TRUE(ok) << std::hex << GetLastError();
  // The name "x" given at creation is not kept; the container carries the default name.
  EXPECT_EQ(Containers(created), std::vector<std::string>{kDefaultContainer});

  // With a name or without, the search passes over the empty first token.
  const ProvHandle anyName = Acquire(nullptr, 0);
  const ProvHandle named = Acquire("named", kVerifyContext);
  ASSERT_NE(anyName, 0u);
  ASSERT_NE(named, 0u);
  EXPECT_EQ(Text(anyName, kPpContainer), kDefaultContainer);
  EXPECT_EQ(Containers(named), std::vector<std::string>{kDefaultContainer});
  EXPECT_EQ(SetPin(named, "123456"), 0u);

  ProvHandle deleted = 77;
  // No dialog is answered here: the deletion finds the key set on the second token by itself.
  ASSERT_TRUE(Api().AcquireContext(&deleted, nullptr, kDeleteKeyset, nullptr));
  EXPECT_EQ(deleted, 0u);
  // Every context on the deleted key set was torn down and freed.
  EXPECT_EQ(Release(created), kNteBadUid);
  EXPECT_EQ(Release(anyName), kNteBadUid);
  // This verify-only context was opened when the key set existed and goes with it, unlike the one
  // in the one-token test, which was opened before there was a key set and outlives the deletion.
  EXPECT_EQ(Release(named), kNteBadUid);
}
}  // namespace
}  // namespace vel::e2e
