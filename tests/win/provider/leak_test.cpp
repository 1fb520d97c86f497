// 10,000 acquire/hash/sign/release cycles through the entry points: the
// provider's lists and handle table end empty, and the process's handles and
// committed memory do not grow.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/host/host_ui.h"
#include "provider/acquire.h"
#include "provider/entry_points.h"
#include "provider/registry.h"
#include "provider/software.h"
#include "tests/win/common/process_usage.h"
#include "tests/win/provider/token_key_fixture.h"
#include "token/pin.h"

namespace vel::test {
namespace {
constexpr int kCycles = 10000;
// Runtime and provider state set up on first use is in place after these.
constexpr int kWarmUpCycles = 200;
// Memory is counted in pages and the runtime may map a few more; a leak of
// 16 bytes per cycle already goes beyond this.
constexpr long long kMemorySlackBytes = 128 * 1024;
// Cycles of the system's software provider alone, to learn what it keeps.
constexpr int kCalibrationCycles = 1000;
// Handle values step by 4: a few handles of runtime noise, far below one per cycle.
constexpr std::uintptr_t kHandleSlack = 4 * 4;

// The next handle value's growth per cycle that the system's software
// provider causes by itself, through the very calls a context makes for its
// software container (Wine's keeps one handle per named-container release).
std::uintptr_t SoftwareProviderHandleGrowth() {
  const auto cycle = [] {
    ProviderContext context;
    if (AcquireSoftwareProvider(context, software::AcquireContext) != 0) return false;
    software::DestroyKey(context.SoftwareExchangeKey);
    software::ReleaseContext(context.SoftwareProvider);
    return true;
  };
  if (!cycle()) return 0;
  const std::uintptr_t before = CurrentProcessUsage().nextHandle;
  for (int i = 0; i < kCalibrationCycles; ++i) cycle();
  return (CurrentProcessUsage().nextHandle - before) / kCalibrationCycles;
}

struct CycleResult {
  bool ok;
  Bytes signature;
};

bool AllEmpty(const RegistryCounts& c) {
  return c.contexts + c.signatureCerts + c.exchangeCerts + c.hashes + c.sessionKeys +
             c.exchangeKeys + c.signatureKeys + c.unlistedKeys + c.openDevices + c.liveHandles ==
         0;
}

std::string Describe(const RegistryCounts& c) {
  std::ostringstream out;
  out << "contexts " << c.contexts << ", certs " << c.signatureCerts << "/" << c.exchangeCerts
      << ", hashes " << c.hashes << ", keys " << c.sessionKeys << "/" << c.exchangeKeys << "/"
      << c.signatureKeys << "/" << c.unlistedKeys << ", open devices " << c.openDevices
      << ", live handles " << c.liveHandles;
  return out.str();
}

class ProviderLeakTest : public TokenKeyTest {
 protected:
  // One cycle on the default container: the PIN dialog shows the text's two
  // lines and is answered with the user PIN. The fixture's own records (UI,
  // exchanges, trace) are emptied so that only the module could grow.
  CycleResult Cycle() {
    CycleResult result{false, Bytes(128)};
    ProviderHandle provider = 0;
    if (!Vel_CPAcquireContext(&provider, nullptr, 0, nullptr)) return result;
    ProviderHandle hash = 0;
    std::uint32_t length = static_cast<std::uint32_t>(result.signature.size());
    QueuePin();
    const bool signed_ =
        Vel_CPCreateHash(provider, CALG_SHA1, 0, 0, &hash) &&
        Vel_CPHashData(provider, hash,
                       reinterpret_cast<const std::uint8_t*>(kTransactionText.data()),
                       static_cast<std::uint32_t>(kTransactionText.size()), 0) &&
        Vel_CPSignHash(provider, hash, AT_SIGNATURE, nullptr, 0, result.signature.data(),
                       &length);
    const bool destroyed = hash != 0 && Vel_CPDestroyHash(provider, hash);
    const bool released = Vel_CPReleaseContext(provider, 0) != 0;
    host::UiScript& ui = host::Ui();
    const bool askedWithLines = ui.pinAnswers.empty() && ui.pinPrompts.size() == 1 &&
                                ui.pinPrompts[0].withTransaction &&
                                ui.pinPrompts[0].lineCount == 2;
    result.ok = signed_ && length == 128 && destroyed && released && askedWithLines &&
                ui.messages.empty();
    ui.pinAnswers.clear();
    ui.pinPrompts.clear();
    ui.messages.clear();
    Transport().Clear();
    ClearTrace();
    return result;
  }
};

TEST_F(ProviderLeakTest, AcquireHashSignReleaseCyclesLeaveNothingBehind) {
  ProviderHandle user = 0;
  GenerateTokenKey(AT_SIGNATURE);
  ASSERT_TRUE(Vel_CPGetUserKey(Provider(), AT_SIGNATURE, &user));
  const Bytes publicKey = ExportPublicKey(user);
  ASSERT_FALSE(publicKey.empty());
  ASSERT_TRUE(Vel_CPDestroyKey(Provider(), user));
  ASSERT_EQ(Release(Provider()), 0u);
  ClearPinFromMem(nullptr);
  host::ResetUi();

  for (int i = 0; i < kWarmUpCycles; ++i) ASSERT_TRUE(Cycle().ok) << "warm-up cycle " << i;
  const std::uintptr_t softwareGrowth = SoftwareProviderHandleGrowth();
  const RegistryCounts countsBefore = CountRegistries();
  ASSERT_TRUE(AllEmpty(countsBefore)) << Describe(countsBefore);
  const ProcessUsage before = CurrentProcessUsage();
  const auto start = std::chrono::steady_clock::now();
  int failed = 0;
  CycleResult last{};
  for (int i = 0; i < kCycles; ++i) {
    last = Cycle();
    failed += last.ok ? 0 : 1;
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const ProcessUsage after = CurrentProcessUsage();
  const RegistryCounts countsAfter = CountRegistries();
  std::cout << "leaks: " << kCycles << " acquire/hash/sign/release cycles in " << seconds
            << " s, next handle value " << before.nextHandle << " -> " << after.nextHandle
            << " (the software provider alone: " << softwareGrowth
            << " per cycle), committed bytes " << before.committedBytes << " -> "
            << after.committedBytes << ", registries after: " << Describe(countsAfter) << "\n";
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(AllEmpty(countsAfter)) << Describe(countsAfter);
  EXPECT_NE(before.nextHandle, 0u);
  EXPECT_LE(after.nextHandle, before.nextHandle + kCycles * softwareGrowth + kHandleSlack);
  EXPECT_NE(before.committedBytes, 0);
  EXPECT_LE(after.committedBytes - before.committedBytes, kMemorySlackBytes);
  // The cycles signed for real: the last block verifies with the pair's public key.
  EXPECT_TRUE(JudgeVerifies(publicKey, CALG_SHA1, kTransactionText, last.signature));
}
}  // namespace
}  // namespace vel::test
