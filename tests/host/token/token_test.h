// The fixture of the token-layer tests: the first simulated token opened,
// direct access to its files, and the APDUs the module sent.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/api.h"
#include "tests/host/common/sim_fixture.h"
#include "token/containers.h"

namespace vel::test {
constexpr std::uint16_t kContainerFileId = 0x1101;
constexpr std::uint16_t kFlagsFileId = 0x1F01;
constexpr int kSlotBytes = 128;
constexpr int kNameAt = 64;

class TokenTest : public SimDeviceTest {
 protected:
  explicit TokenTest(int tokenCount = 1) : SimDeviceTest(tokenCount) {}
  void SetUp() override;

  DeviceHandle Open(const std::string& name);
  Bytes File(std::uint16_t fileId);
  void SetFile(std::uint16_t fileId, const Bytes& content);
  // Writes the 64 name bytes of a slot directly (NUL-padded, no terminator at 64).
  void SetSlotName(int slot, const std::string& name);
  std::string SlotName(int slot);
  // Creates a binary file in 1501 under a user-PIN session, as personalisation
  // of a key file would, and fills it.
  void CreateTokenFile(std::uint16_t fileId, const Bytes& content);
  // The command APDUs sent since the last Transport().Clear().
  std::vector<Bytes> SentApdus();

  DeviceHandle handle_ = 0;
};

// The first bytes of an APDU (CLA INS P1 P2 ...).
bool StartsWith(const Bytes& apdu, const Bytes& prefix);
}  // namespace vel::test
