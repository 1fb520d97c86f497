/*
 * Wraps the provider's entry points for tests on simulated tokens and checks after each test that
 * nothing was left behind. Acquire notes the handles it obtains, Release strikes them off, and
 * TearDown releases the rest before it counts the registries. Containers are made and listed
 * through a device handle opened for that purpose alone, so they need no context.
 */
#include "tests/win/provider/provider_fixture.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "device/device.h"
#include "provider/acquire.h"
#include "provider/context.h"
#include "support/errors.h"
#include "support/lock.h"
#include "token/containers.h"
#include "ui/messages.h"

namespace vel::test {
namespace {
constexpr std::uint16_t kEnglish = 3;

// Returns 0 when the open leaves the handle unwritten, which is what callers test for; they must
// close the device themselves.
DeviceHandle OpenToken(const std::string& name) {
  DeviceHandle device = 0;
  VelCSP_OpenDev(name.c_str(), static_cast<int>(name.size()), &device);
  return device;
}
}  // namespace

std::uint32_t LastError() { return GetLastError(); }

void ProviderTest::SetUp() {
  SimDeviceTest::SetUp();
  UiLanguage = kEnglish;
}

void ProviderTest::TearDown() {
  // Results are ignored because a context that was torn down reports an error on release.
  for (ProviderHandle handle : acquired_) Vel_CPReleaseContext(handle, 0);
  acquired_.clear();
  // Entries of key-set deletions belong to no context.
  ReleaseOwnedDevices(0);
  const RegistryCounts left = CountRegistries();
  EXPECT_EQ(left.contexts, 0);
  EXPECT_EQ(left.openDevices, 0);
  EXPECT_EQ(left.liveHandles, 0);
  EXPECT_EQ(left.hashes + left.sessionKeys + left.exchangeKeys + left.signatureKeys +
                left.unlistedKeys + left.signatureCerts + left.exchangeCerts,
            0);
  EXPECT_EQ(UnlockUKey(), static_cast<int>(kErrorNotOwner)) << "a token lock was left held";
  SimDeviceTest::TearDown();
}

Acquired ProviderTest::Acquire(const char* container, std::uint32_t flags) {
  // The marker lets a test tell a handle left untouched by a failed call from one set to 0.
  ProviderHandle handle = 0xDEADBEEF;
  const bool ok = Vel_CPAcquireContext(&handle, container, flags, nullptr) != 0;
  // Read before the handle is stored, since later work could replace the last error.
  const std::uint32_t error = LastError();
  if (ok && handle != 0) acquired_.push_back(handle);
  return {ok, handle, error};
}

std::uint32_t ProviderTest::Release(ProviderHandle handle) {
  const bool ok = Vel_CPReleaseContext(handle, 0) != 0;
  const std::uint32_t error = LastError();
  // Struck off even when the release failed, so TearDown does not try the handle again.
  acquired_.erase(std::remove(acquired_.begin(), acquired_.end(), handle), acquired_.end());
  return ok ? 0 : error;
}

std::vector<Bytes> ProviderTest::TracedCommands() const {
  std::vector<Bytes> commands;
  for (const sim::TraceEntry& entry : const_cast<ProviderTest*>(this)->Service().Trace())
    commands.push_back(entry.command);
  return commands;
}

void ProviderTest::ClearTrace() { Service().ClearTrace(); }

void ProviderTest::MakeContainer(int index, const char* name) {
  const DeviceHandle device = OpenToken(TokenName(index));
  ASSERT_NE(device, 0u);
  ContainerRecord record{};
  ASSERT_EQ(Vel_TokenCreateCon(device, name, &record), 0);
  VelCSP_CloseDev(device);
}

void ProviderTest::MakeKeySet(int index) { MakeContainer(index, kDefaultContainerName); }

// A token that cannot be opened gives the same empty list as one without containers.
std::vector<std::string> ProviderTest::ContainersOn(int index) {
  std::vector<std::string> names;
  const DeviceHandle device = OpenToken(TokenName(index));
  if (device == 0) return names;
  char name[kContainerNameSize + 4] = {};
  ContainerRecord record{};
  for (int restart = 1; Vel_TokenListContainer(device, restart, name, &record) == 0; restart = 0)
    names.emplace_back(name);
  VelCSP_CloseDev(device);
  return names;
}
}  // namespace vel::test
