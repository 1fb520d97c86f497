// The token-management exports of the real module on the real pipe: their
// names and ordinals, the container flow, serial numbers, flags and the
// dynamic-code commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card/status.h"
#include "device/device.h"
#include "support/errors.h"
#include "tests/e2e/common/devsvc_process.h"
#include "token/containers.h"
#include "token/identity.h"

namespace {
// Function appears only as the return type, so callers have to name it. A missing export gives
// null.
template <typename Function>
Function Lookup(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The types come from the declarations in the module's headers, so a changed signature shows up
// when the tests are compiled. SetUp fills the table by position: a new field needs its lookup at
// the same place in that list.
struct Exports {
  decltype(&::VelCSP_OpenDev) OpenDev;
  decltype(&::VelCSP_CloseDev) CloseDev;
  decltype(&::Vel_TokenCreateCon) CreateCon;
  decltype(&::Vel_TokenFindCon) FindCon;
  decltype(&::Vel_TokenListContainer) ListContainer;
  decltype(&::VelXe_GetSn) GetSn;
  decltype(&::GetSN) FirstSerial;
  decltype(&::Vel_IsDefaultPin) IsDefaultPin;
  decltype(&::Vel_GetPinMaxTryTimes) MaxTries;
  decltype(&::Vel_IsOpenPage) IsOpenPage;
  decltype(&::Vel_ChangeOpenPageFlag) ChangeOpenPage;
  decltype(&::Velxe_IsSupportDynamicCode) SupportsDynamicCode;
  decltype(&::Velxe_InitDynamicCode) InitDynamicCode;
  decltype(&::Velxe_RemoveDynamicCode) RemoveDynamicCode;
};

// Each test gets its own service with two tokens and a handle to the one named "VEL USB Token 0".
// The second token makes sure that calls which pick a token have a choice.
class TokenExportsTest : public ::testing::Test {
 protected:
  TokenExportsTest() : service_(Options()) {}

  // Static because the constructor calls it to build service_, before the fixture's members exist.
  static vel::e2e::DevsvcOptions Options() {
    vel::e2e::DevsvcOptions options;
    options.tokens = 2;
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
    module_ = LoadLibraryW((vel::e2e::ProgramDirectory() + L"velcsp.dll").c_str());
    ASSERT_NE(module_, nullptr) << "load failed: " << GetLastError();
    api_ = {Lookup<decltype(api_.OpenDev)>(module_, "VelCSP_OpenDev"),
            Lookup<decltype(api_.CloseDev)>(module_, "VelCSP_CloseDev"),
            Lookup<decltype(api_.CreateCon)>(module_, "Vel_TokenCreateCon"),
            Lookup<decltype(api_.FindCon)>(module_, "Vel_TokenFindCon"),
            Lookup<decltype(api_.ListContainer)>(module_, "Vel_TokenListContainer"),
            Lookup<decltype(api_.GetSn)>(module_, "VelXe_GetSn"),
            Lookup<decltype(api_.FirstSerial)>(module_, "GetSN"),
            Lookup<decltype(api_.IsDefaultPin)>(module_, "Vel_IsDefaultPin"),
            Lookup<decltype(api_.MaxTries)>(module_, "Vel_GetPinMaxTryTimes"),
            Lookup<decltype(api_.IsOpenPage)>(module_, "Vel_IsOpenPage"),
            Lookup<decltype(api_.ChangeOpenPage)>(module_, "Vel_ChangeOpenPageFlag"),
            Lookup<decltype(api_.SupportsDynamicCode)>(module_, "Velxe_IsSupportDynamicCode"),
            Lookup<decltype(api_.InitDynamicCode)>(module_, "Velxe_InitDynamicCode"),
            Lookup<decltype(api_.RemoveDynamicCode)>(module_, "Velxe_RemoveDynamicCode")};
    ASSERT_NE(api_.OpenDev, nullptr);
    const std::string name = "VEL USB Token 0";
    // The length passed excludes the terminating null: 15 for this name.
    api_.OpenDev(name.c_str(), static_cast<int>(name.size()), &handle_);
    ASSERT_NE(handle_, 0u);
  }

  // The handle is closed first, because CloseDev lies in the module that is freed next. Both
  // checks matter when SetUp ended early and left one or both unset.
  void TearDown() override {
    if (handle_ != 0) api_.CloseDev(handle_);
    if (module_ != nullptr) FreeLibrary(module_);
  }

  vel::e2e::DevsvcProcess service_;
  HMODULE module_ = nullptr;
  Exports api_{};
  DeviceHandle handle_ = 0;
};

// Callers may import by number, so each name and its ordinal must lead to the same address. The
// two certificate exports in the table are checked here without being part of Exports.
TEST_F(TokenExportsTest, ExportsCarryTheirOrdinals) {
  const struct {
    const char* name;
    int ordinal;
  } cases[] = {
      {"GetSN", 34},
      {"Vel_TokenCreateCon", 36},
      {"Vel_TokenFindCon", 37},
      {"Vel_TokenListContainer", 38},
      {"Vel_TokenGetCert", 39},
      {"Vel_TokenGetCertSize", 40},
      {"VelXe_GetSn", 53},
      {"Vel_IsDefaultPin", 54},
      {"Vel_GetPinMaxTryTimes", 55},
      {"Vel_IsOpenPage", 56},
      {"Vel_ChangeOpenPageFlag", 57},
      {"Velxe_IsSupportDynamicCode", 58},
      {"Velxe_InitDynamicCode", 59},
      {"Velxe_RemoveDynamicCode", 60},
  };
  for (const auto& c : cases) {
    const FARPROC byName = GetProcAddress(module_, c.name);
    EXPECT_NE(byName, nullptr) << c.name;
    EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(c.ordinal)), byName) << c.name;
  }
}

TEST_F(TokenExportsTest, ContainersAreCreatedFoundAndListed) {
  // A name of 64 characters must be accepted, while the same name with one more is refused below
  // with kNteNoMemory.
  const std::string full(64, 'E');
  ASSERT_EQ(api_.CreateCon(handle_, full.c_str(), nullptr), vel::kTokenOk);
  ContainerRecord created = {};
  ASSERT_EQ(api_.CreateCon(handle_, "second", &created), vel::kTokenOk);
  EXPECT_EQ(api_.CreateCon(handle_, (full + "x").c_str(), nullptr), vel::kNteNoMemory);

  ContainerRecord found = {};
  ASSERT_EQ(api_.FindCon(handle_, "second", &found), vel::kTokenOk);
  // Compares the records byte for byte. Both start zeroed, so fields that the calls leave alone
  // compare equal too.
  EXPECT_EQ(std::memcmp(&found, &created, sizeof found), 0);
  EXPECT_EQ(api_.FindCon(handle_, "third", nullptr), vel::kTokenNotFound);

  char name[vel::kContainerNameSize + 1] = {};
  std::vector<std::string> listed;
  // A second argument of 1 starts the listing and 0 continues it. Here the calls give the
  // 64-character name, then "second", then kTokenEndOfList. The limit of 10 ends the loop if the
  // end never comes, and the check after it then fails because result is still kTokenOk.
  int result = api_.ListContainer(handle_, 1, name, nullptr);
  for (; result == vel::kTokenOk && listed.size() < 10;
       result = api_.ListContainer(handle_, 0, name, nullptr))
    listed.push_back(name);
  EXPECT_EQ(result, vel::kTokenEndOfList);
  EXPECT_EQ(listed, (std::vector<std::string>{full, "second"}));
  // Reaching the end rewinds the listing: the next call with 0 gives the first container again
  // instead of another end of list.
  ASSERT_EQ(api_.ListContainer(handle_, 0, name, nullptr), vel::kTokenOk);
  EXPECT_EQ(std::string(name), full);
}

// The two exports report success differently: GetSn returns the card status kSwSuccess, while
// GetSN returns 1 and also gives the length, 10 here, without the terminating null.
TEST_F(TokenExportsTest, SerialNumbersOfTheOpenedAndTheFirstToken) {
  char sn[17] = {};
  EXPECT_EQ(api_.GetSn(handle_, sn), vel::kSwSuccess);
  EXPECT_STREQ(sn, "1234ABCDEF");

  char first[17] = {};
  int length = 0;
  ASSERT_EQ(api_.FirstSerial(first, &length), 1);
  EXPECT_STREQ(first, "1234ABCDEF");
  EXPECT_EQ(length, 10);
}

TEST_F(TokenExportsTest, FlagsAreReadAndTheOpenPageFlagWritten) {
  EXPECT_EQ(api_.IsDefaultPin(handle_), 1);
  EXPECT_EQ(api_.MaxTries(handle_), 10);
  EXPECT_EQ(api_.IsOpenPage(handle_), 0);
  // The value read back is 1, not the 0x101 written, so callers cannot expect to recover what they
  // passed. A successful write returns 1.
  ASSERT_EQ(api_.ChangeOpenPage(handle_, 0x101), 1);
  EXPECT_EQ(api_.IsOpenPage(handle_), 1);
  ASSERT_EQ(api_.ChangeOpenPage(handle_, 0), 1);
  EXPECT_EQ(api_.IsOpenPage(handle_), 0);
}

// The same array is sent twice and just the stated length differs: 8 is accepted, 7 comes back as
// kCardRefused. The removal afterwards must succeed in spite of the refused call.
TEST_F(TokenExportsTest, DynamicCodeIsForwarded) {
  const std::uint8_t code[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(api_.SupportsDynamicCode(handle_), 1);
  EXPECT_EQ(api_.InitDynamicCode(handle_, code, 8), vel::kSwSuccess);
  EXPECT_EQ(api_.InitDynamicCode(handle_, code, 7), vel::kCardRefused);
  EXPECT_EQ(api_.RemoveDynamicCode(handle_), vel::kSwSuccess);
}
}  // namespace
