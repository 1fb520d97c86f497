// The module as a host process sees it: it loads while the device service
// runs, its lock exports work by name and by ordinal, and its texts come from
// its own resources.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/common/devsvc_process.h"

namespace {
constexpr int kLockOrdinal = 30;
constexpr int kUnlockOrdinal = 32;
constexpr int kErrorNotOwner = 288;
using LockFunction = int(WINAPI*)();

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
    module_ = LoadLibraryW((vel::e2e::ProgramDirectory() + L"velcsp.dll").c_str());
    ASSERT_NE(module_, nullptr) << "load failed: " << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  LockFunction Export(const char* name) const {
    return reinterpret_cast<LockFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
  }

  vel::e2e::DevsvcProcess service_;
  HMODULE module_ = nullptr;
};

TEST_F(ModuleTest, ExportsTheTokenLockByNameAndOrdinal) {
  const LockFunction lock = Export("LockUKey");
  const LockFunction unlock = Export("UnlockUKey");
  ASSERT_NE(lock, nullptr);
  ASSERT_NE(unlock, nullptr);
  EXPECT_EQ(Export(MAKEINTRESOURCEA(kLockOrdinal)), lock);
  EXPECT_EQ(Export(MAKEINTRESOURCEA(kUnlockOrdinal)), unlock);

  // The lock nests for the thread that holds it: two locks need two unlocks, and the third unlock
  // finds no owner and returns 288.
  EXPECT_EQ(lock(), 1);
  EXPECT_EQ(lock(), 1);
  EXPECT_NE(unlock(), 0);
  EXPECT_NE(unlock(), 0);
  EXPECT_EQ(unlock(), kErrorNotOwner);
}

// A process keeps its handle of the lock while the module is loaded, and
// closes it with the module: loading it again and again leaves none behind.
TEST_F(ModuleTest, TheLockHandleGoesWithTheModule) {
  const auto cycle = [&] {
    FreeLibrary(module_);
    module_ = LoadLibraryW((vel::e2e::ProgramDirectory() + L"velcsp.dll").c_str());
    ASSERT_NE(module_, nullptr);
    const LockFunction lock = Export("LockUKey");
    const LockFunction unlock = Export("UnlockUKey");
    ASSERT_EQ(lock(), 1);
    ASSERT_NE(unlock(), 0);
  };
  cycle();
  DWORD before = 0, after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  for (int i = 0; i < 20; ++i) cycle();
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_LE(after, before + 2) << "handles grow with each load";
}

TEST_F(ModuleTest, CarriesTheMessageTableInItsOwnResources) {
  struct Case {
    UINT number;
    const wchar_t* text;
  };
  const Case cases[] = {
      {1001, L"提示信息"}, {2010, L"請選擇設備"}, {3011, L"OK"}, {3013, L"Orlo USB Key"}};
  for (const Case& c : cases) {
    // Zeroed for each case, so a string missing from the module compares as empty text and fails
    // under its number. Passing module_ rather than null keeps the test program's own resources
    // out.
    wchar_t text[256] = {};
    LoadStringW(module_, c.number, text, 256);
    EXPECT_EQ(std::wstring(text), c.text) << c.number;
  }
}
}  // namespace
