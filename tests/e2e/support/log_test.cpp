// The module loaded where the token tool is registered writes its log lines
// into the tool's log folder, in the month's file, without any PIN.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/common/devsvc_process.h"
#include "token/containers.h"

namespace {
constexpr char kToolKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Tollex.exe";
constexpr char kUserPin[] = "123456";

using ListFn = int(WINAPI*)(char*, int*, int*);
using OpenFn = int(WINAPI*)(const char*, int, DeviceHandle*);
using CloseFn = int(WINAPI*)(DeviceHandle);
using CreateConFn = int(WINAPI*)(DeviceHandle, const char*, ContainerRecord*);
using VerifyFn = int(WINAPI*)(DeviceHandle, const char*, int);
using GenerateFn = int(WINAPI*)(DeviceHandle, const std::uint8_t*, int, const std::uint8_t*, int,
                                std::uint32_t);

// Sets up a registered tool folder, a running device service and a loaded module for each test.
// The test reaches the module through exports looked up by name, then reads the log file back from
// the folder.
class ModuleLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs that overlap from sharing a folder.
    tool_ = std::filesystem::path(temp) / ("velcsp-log-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(tool_ / "log");
    // The log folder and the registration are both in place before the module is loaded, so it
    // finds them whenever it looks.
    RegisterTool((tool_ / "Tollex.exe").string());
    ASSERT_TRUE(service_.Start());
    module_ = LoadLibraryW((vel::e2e::ProgramDirectory() + L"velcsp.dll").c_str());
    ASSERT_NE(module_, nullptr) << "load failed: " << GetLastError();
  }
  // Runs even when an assertion stopped SetUp halfway, hence the null check on the module. The
  // error_code overload keeps a failed folder removal from throwing.
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kToolKey);
    std::error_code ignored;
    std::filesystem::remove_all(tool_, ignored);
  }

  static void RegisterTool(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kToolKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The null value name writes the key's default value, and the extra byte stores the
    // terminating zero that belongs to REG_SZ data.
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(path.size() + 1));
    RegCloseKey(key);
  }

  template <typename Fn>
  Fn Export(const char* name) const {
    // The step through a plain function pointer avoids the compiler's warning about casting
    // between unlike function types.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
  }

  // Returns 0 when listing fails or finds no token, which the test takes as failure.
  DeviceHandle OpenFirstToken() const {
    char list[2048] = {};
    int length = sizeof list;
    int count = 0;
    if (Export<ListFn>("VelCSP_ListAllDev")(list, &length, &count) != 0 || count < 1) return 0;
    DeviceHandle handle = 0;
    // The length stops at the first zero byte, so just the first name in the buffer is passed.
    Export<OpenFn>("VelCSP_OpenDev")(list, static_cast<int>(std::strlen(list)), &handle);
    return handle;
  }

  // The log file of the current month.
  std::string MonthLog() const {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char name[16];
    // March 2025 gives "202503.log"; the local clock is used, so a run crossing midnight at a
    // month's end may look in the new month's file.
    std::snprintf(name, sizeof name, "%04d%02d.log", now.wYear, now.wMonth);
    // Binary mode keeps the CR/LF pairs the test searches for. A file that cannot be opened yields
    // an empty string, which fails those searches.
    std::ifstream file(tool_ / "log" / name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  vel::e2e::DevsvcProcess service_;
  HMODULE module_ = nullptr;
  std::filesystem::path tool_;
};

TEST_F(ModuleLogTest, KeyGenerationLogsIntoTheToolsFolderWithoutThePin) {
  const DeviceHandle handle = OpenFirstToken();
  ASSERT_NE(handle, 0u);
  ContainerRecord record = {};
  ASSERT_EQ(Export<CreateConFn>("Vel_TokenCreateCon")(handle, "logged", &record), 0);
  // The verified PIN serves the generation from the cache: no dialog.
  ASSERT_EQ(Export<VerifyFn>("Vel_ToKenVerifyUser")(handle, kUserPin, 6), 0);
  // The key paths and number come from the record filled in when the container was created, so
  // that call has to come first.
  ASSERT_EQ(Export<GenerateFn>("TokenGenKeyPair")(handle, record.SignPublic.Path,
                                                  record.SignPublic.Length,
                                                  record.SignPrivate.Path,
                                                  record.SignPrivate.Length,
                                                  record.SignKeyNumber),
            0);
  Export<CloseFn>("VelCSP_CloseDev")(handle);

  const std::string log = MonthLog();
  EXPECT_NE(log.find("--JudgePinSmRv! sn = 1234ABCDEF, rv=0x9000\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("--Begin generate the key pair!\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("--End generate the key pair!\r\n"), std::string::npos) << log;
  // Every line opens with the prefix, its day followed by the GBK bytes of the day character.
  ASSERT_GE(log.size(), 7u);
  // A line written on the 7th starts "T--07": the prefix fills offsets 0 to 2, the day 3 and 4,
  // and the day character's two bytes 5 and 6, hence the minimum size of 7.
  EXPECT_EQ(log.substr(0, 3), "T--");
  EXPECT_EQ(log.substr(5, 2), "\xC8\xD5");
  // Searches the whole file, so the PIN may not appear in lines from the verification either.
  EXPECT_EQ(log.find(kUserPin), std::string::npos);
}
}  // namespace
