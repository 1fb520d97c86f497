// Vel_SelectDev with its real dialog over two simulated tokens, one of which
// does not answer card commands: list order, the blank line, OK only with a
// selected line, the chosen name, and Cancel.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host_transport.h"
#include "sim/service/device_service.h"
#include "sim/service/wire_format.h"
#include "tests/e2e/ui/robot.h"
#include "ui/messages.h"
#include "ui/resource_ids.h"
#include "token/select_device.h"

namespace vel::e2e {
namespace {
constexpr int kEnglish = 3;
constexpr std::uint64_t kFirstSerial = 0x9000000000000002ull;
constexpr char kCallerName[] = "caller's name";

std::vector<std::wstring> ListLines(HWND list) {
  std::vector<std::wstring> lines;
  const int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    wchar_t line[128]{};
    SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(line));
    lines.emplace_back(line);
  }
  return lines;
}

void ClickLine(HWND list, int index) {
  RECT item{};
  SendMessageW(list, LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&item));
  ClickAt(list, item.left + 4, (item.top + item.bottom) / 2);
}

// Two simulated tokens behind the in-process device channel; the second one
// is silent: its card commands get no reply, so its serial cannot be read.
class SelectDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UiLanguage = kEnglish;
    wchar_t temp[MAX_PATH + 1]{};
    GetTempPathW(MAX_PATH + 1, temp);
    state_ = std::filesystem::path(temp) /
             ("velsim-ui-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount64()));
    sim::ServiceOptions options;
    options.stateDirectory = state_.string();
    options.tokenCount = 2;
    options.serialBase = kFirstSerial;
    service_ = std::make_unique<sim::DeviceService>(options);
    names_ = service_->DeviceNames();
    ASSERT_EQ(names_.size(), 2u);

    host::SetTransport([this](const std::uint8_t* request, int length, std::uint8_t* reply,
                              unsigned* replyLength) {
      const std::uint16_t code = sim::wire::ReadU16(request);
      if (code == sim::wire::kApduDev && sim::wire::ReadU32(request + 2) == silentHandle_)
        return false;
      const auto answer = service_->HandleRequest(request, static_cast<std::size_t>(length));
      if (!answer || answer->size() > sim::wire::kMessageLimit) return false;
      std::memcpy(reply, answer->data(), answer->size());
      *replyLength = static_cast<unsigned>(answer->size());
      if (code == sim::wire::kOpenDev &&
          std::string(reinterpret_cast<const char*>(request) + 6, length - 6) == names_[1])
        silentHandle_ = sim::wire::ReadU32(reply + 2);
      return true;
    });
  }

  void TearDown() override {
    host::SetTransport({});
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
  }

  struct Call {
    int result = -2;
    char name[kDeviceNameSize]{};
    int length = -7;
  };

  Call SelectWithRobot(const std::function<void(HWND dialog, HWND list)>& robot) {
    Call call;
    std::strcpy(call.name, kCallerName);
    RunWithRobot(
        [&](DWORD thread) {
          HWND dialog = WaitForDialog(thread, nullptr);
          ASSERT_NE(dialog, nullptr) << "selection dialog not shown";
          robot(dialog, GetDlgItem(dialog, IDC_DEVICE_LIST));
        },
        [&] { call.result = Vel_SelectDev(call.name, &call.length); });
    return call;
  }

  std::filesystem::path state_;
  std::unique_ptr<sim::DeviceService> service_;
  std::vector<std::string> names_;
  std::uint32_t silentHandle_ = 0xFFFFFFFF;
};

TEST_F(SelectDialogTest, ListsSerialsInDeviceOrderAndReturnsTheChosenName) {
  const Call call = SelectWithRobot([](HWND dialog, HWND list) {
    EXPECT_EQ(WindowText(dialog), L"Please Select the device");
    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDOK)), L"OK");
    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDCANCEL)), L"Cancel");
    // A sorted list would put the blank line first.
    EXPECT_EQ(ListLines(list), (std::vector<std::wstring>{L"9000000000000002", L""}));

    HWND ok = GetDlgItem(dialog, IDOK);
    EXPECT_FALSE(IsWindowEnabled(ok));
    // A list notification without a selected line (focus) keeps OK disabled.
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_DEVICE_LIST, LBN_SETFOCUS),
                 reinterpret_cast<LPARAM>(list));
    EXPECT_FALSE(IsWindowEnabled(ok));
    PostButton(dialog, IDOK);  // as Enter would: ignored without a line
    Sleep(200);
    EXPECT_TRUE(IsWindow(dialog));

    ClickLine(list, 1);
    EXPECT_TRUE(IsWindowEnabled(ok));
    Sleep(300);  // let the dialog paint before it is captured
    EXPECT_TRUE(SaveScreenshot(dialog, L"select_dialog"));
    PostButton(dialog, IDOK);
  });
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.name, names_[1]);
}

TEST_F(SelectDialogTest, CancelLeavesTheNameAsTheCallerFilledIt) {
  const Call call = SelectWithRobot([](HWND dialog, HWND list) {
    ClickLine(list, 0);
    PostButton(dialog, IDCANCEL);
  });
  EXPECT_EQ(call.result, 0);
  EXPECT_STREQ(call.name, kCallerName);
}
}  // namespace
}  // namespace vel::e2e
