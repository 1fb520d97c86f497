// The fixture of the PIN and key-operation tests: one simulated token opened
// through the device exports, a fresh PIN cache, English messages, and
// helpers to script PINs and to look into the token.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/status.h"
#include "device/device.h"
#include "platform/host/host_ui.h"
#include "tests/host/common/sim_fixture.h"
#include "token/containers.h"
#include "token/pin.h"
#include "ui/messages.h"

namespace vel::test {
// Opens a simulated token for each test and lets the test script the user and inspect the token.
// SetUp starts the simulated device, resets the PIN cache and the global settings, and only then
// opens the token whose handle the tests pass on. Scripted PINs and button presses are queued in
// the host UI ahead of the call that prompts for them. Inspection goes through the simulator's
// service, not through the handle.
constexpr char kUserPin[] = "123456";
constexpr char kWrongPin[] = "999999";
constexpr char kFirstSerial[] = "1234ABCDEF";

// The last two path bytes, high byte first: a path ending in 0E 01 gives 0x0E01. Length must be at
// least 2.
inline std::uint16_t FileIdOf(const ContainerPath& path) {
  return static_cast<std::uint16_t>(path.Path[path.Length - 2] << 8 | path.Path[path.Length - 1]);
}

class PinTokenTest : public SimDeviceTest {
 protected:
  explicit PinTokenTest(int tokenCount = 1) : SimDeviceTest(tokenCount) {}

  void SetUp() override {
    SimDeviceTest::SetUp();
    WipePinCache();
    CachedPinUsable = true;
    UiLanguage = 3;
    handle_ = OpenToken(0);
    ASSERT_NE(handle_, 0u);
  }

  void TearDown() override {
    WipePinCache();
    SimDeviceTest::TearDown();
  }

  DeviceHandle OpenToken(int index) {
    const std::string name = TokenName(index);
    DeviceHandle handle = 0;
    // The return code is dropped; SetUp judges the open by the handle, which starts at 0.
    VelCSP_OpenDev(name.c_str(), static_cast<int>(name.size()), &handle);
    return handle;
  }

  static void QueuePins(const std::vector<std::string>& pins) {
    // The 1 marks an answer the user confirmed; a cancelled dialog is queued with 0.
    for (const std::string& pin : pins) host::Ui().pinAnswers.push_back({1, pin});
  }
  static void QueueButtons(const std::vector<int>& buttons) {
    for (int button : buttons) host::Ui().messageAnswers.push_back(button);
  }

  template <typename Fn>
  void WithToken(Fn fn) {
    // A failed assertion leaves only this helper, so callers go on with their starting value: no
    // content, or -1 tries.
    ASSERT_TRUE(Service().WithToken(TokenName(0), fn));
  }
  std::optional<std::vector<std::uint8_t>> File(std::uint16_t fileId) {
    std::optional<std::vector<std::uint8_t>> content;
    WithToken([&](sim::SimToken& token) { content = token.FileContent(fileId); });
    return content;
  }
  int TriesLeft() {
    int tries = -1;
    WithToken([&](sim::SimToken& token) { tries = token.TriesLeft(kKeyRefUser); });
    return tries;
  }
  void SetTriesLeft(int tries) {
    WithToken([&](sim::SimToken& token) { token.SetTriesLeft(kKeyRefUser, tries); });
  }

  ContainerRecord CreateContainer(const char* name) {
    ContainerRecord record{};
    EXPECT_EQ(Vel_TokenCreateCon(handle_, name, &record), 0);
    return record;
  }

  // The commands the token received (wrapped as sent) with this instruction byte.
  std::vector<std::vector<std::uint8_t>> CommandsWithIns(std::uint8_t ins) {
    std::vector<std::vector<std::uint8_t>> found;
    for (const sim::TraceEntry& entry : Service().Trace())
      if (entry.command.size() > 1 && entry.command[1] == ins) found.push_back(entry.command);
    return found;
  }

  static constexpr int kKeyRefUser = 1;
  DeviceHandle handle_ = 0;
};
}  // namespace vel::test
