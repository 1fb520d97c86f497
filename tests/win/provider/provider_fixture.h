// The provider's entry points linked with simulated tokens behind the
// in-process device channel, the scripted UI and the real software provider
// of the system. Every context a test acquires through the fixture is
// released at its end, and no record may be left in any list.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "provider/context.h"
#include "provider/entry_points.h"
#include "provider/registry.h"
#include "support/errors.h"
#include "support/lock.h"
#include "tests/host/common/sim_fixture.h"

namespace vel::test {
struct Acquired {
  bool ok;
  ProviderHandle handle;
  std::uint32_t error;  // the last error after the call
};

class ProviderTest : public SimDeviceTest {
 protected:
  explicit ProviderTest(int tokenCount = 1) : SimDeviceTest(tokenCount) {}
  void SetUp() override;
  void TearDown() override;

  // Vel_CPAcquireContext; a handle it gives is released at tear-down unless
  // the test releases it through Release.
  Acquired Acquire(const char* container, std::uint32_t flags);
  // Vel_CPReleaseContext with flags 0; the last error (0 on success).
  std::uint32_t Release(ProviderHandle handle);
  // The APDUs the service saw since the last ClearTrace, commands only.
  std::vector<Bytes> TracedCommands() const;
  void ClearTrace();
  // A container made directly on token index through the token layer.
  void MakeContainer(int index, const char* name);
  // The key set the provider serves, made on token index.
  void MakeKeySet(int index = 0);
  std::vector<std::string> ContainersOn(int index);

 private:
  std::vector<ProviderHandle> acquired_;
};

// The last error after a call, read at once.
std::uint32_t LastError();
}  // namespace vel::test
