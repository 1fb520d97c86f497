// The real module and who is on its pipe: a false device service and a knock
// are disconnected and the real devsvc.exe then serves the load; a name whose
// only instance another holder has fails the load with the reason logged;
// after the service is lost, the fresh instance is checked as at load; a
// frozen service fails the exchange at its deadline, the token lock released,
// and the channel recovers.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/device/loaded_module.h"

namespace vel::e2e {
namespace {
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\velmon_device_message";
constexpr wchar_t kServiceKey[] = L"SOFTWARE\\Velcsp";
constexpr wchar_t kServiceImageValue[] = L"DeviceServiceImage";
constexpr char kToolKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Tollex.exe";
constexpr DWORD kProcessWaitMs = 60000;
constexpr int kExchangeFailed = 6;
constexpr DWORD kPpKeyExchangePin = 32;

std::wstring Temporary(const std::wstring& name) {
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  return temp + name + L"-" + std::to_wstring(GetCurrentProcessId());
}

// The settings are set in the 32-bit registry view, as the installer and the
// tool set them; the 64-bit module reads them there too.
constexpr REGSAM kSettingsView = KEY_WOW64_32KEY;

// A string value set for the test and removed afterwards.
class ScopedValue {
 public:
  ScopedValue(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value)
      : root_(root), key_(key), name_(name) {
    HKEY opened = nullptr;
    if (RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE | kSettingsView, nullptr, &opened,
                        nullptr) != ERROR_SUCCESS)
      return;
    RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
  }
  ~ScopedValue() {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root_, key_, 0, KEY_SET_VALUE | kSettingsView, &opened) != ERROR_SUCCESS)
      return;
    RegDeleteValueW(opened, name_);
    RegCloseKey(opened);
  }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  HKEY root_;
  const wchar_t* key_;
  const wchar_t* name_;
};

// The module's log: the token tool registered in a fresh folder with its log folder.
class ToolLog {
 public:
  ToolLog() : folder_(Temporary(L"velcsp-peers")) {
    std::filesystem::create_directories(folder_ / "log");
    const std::string tool = (folder_ / "Tollex.exe").string();
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kToolKey, 0, nullptr, 0, KEY_SET_VALUE | kSettingsView,
                        nullptr, &key, nullptr) == ERROR_SUCCESS) {
      RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(tool.c_str()),
                     static_cast<DWORD>(tool.size() + 1));
      RegCloseKey(key);
    }
  }
  ~ToolLog() {
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kToolKey, kSettingsView, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ToolLog(const ToolLog&) = delete;
  ToolLog& operator=(const ToolLog&) = delete;

  std::string Text() const {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char name[16];
    std::snprintf(name, sizeof name, "%04d%02d.log", now.wYear, now.wMonth);
    std::ifstream file(folder_ / "log" / name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path folder_;
};

// One run of device_pipe_peer.exe, ended by its own handle.
class PeerProcess {
 public:
  explicit PeerProcess(const std::wstring& mode) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    const std::wstring program = ProgramDirectory() + L"device_pipe_peer.exe";
    std::wstring commandLine = L"\"" + program + L"\" " + mode;
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process_))
      process_ = {};
  }
  ~PeerProcess() {
    if (process_.hProcess == nullptr) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT)
      TerminateProcess(process_.hProcess, 99);
    WaitForSingleObject(process_.hProcess, INFINITE);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  HANDLE Handle() const { return process_.hProcess; }
  // The exit code once it ended, or -1 when it did not end in time.
  int ExitCode() const {
    DWORD code = 0;
    if (process_.hProcess == nullptr ||
        WaitForSingleObject(process_.hProcess, kProcessWaitMs) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_.hProcess, &code))
      return -1;
    return static_cast<int>(code);
  }

 private:
  PROCESS_INFORMATION process_{};
};

// Runs a step on a thread of its own, joined at the end of the scope. The
// thread runs before the constructor returns, so a module load that follows
// cannot hold it up (a thread that starts during a load waits for it).
class Beside {
 public:
  explicit Beside(std::function<void()> step) : step_(std::move(step)) {
    running_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &Beside::Run, this, 0, nullptr);
    if (thread_ != nullptr) WaitForSingleObject(running_, INFINITE);
  }
  ~Beside() {
    if (thread_ != nullptr) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
    CloseHandle(running_);
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

 private:
  static DWORD WINAPI Run(void* self) {
    auto* beside = static_cast<Beside*>(self);
    SetEvent(beside->running_);
    beside->step_();
    return 0;
  }
  std::function<void()> step_;
  HANDLE running_ = nullptr;
  HANDLE thread_ = nullptr;
};

// Suspends or resumes every thread of a process.
void SetProcessFrozen(DWORD processId, bool frozen) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != processId) continue;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    if (frozen)
      SuspendThread(thread);
    else
      ResumeThread(thread);
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
}

// The first token's name from the list, for opening it.
std::string FirstTokenName(const DeviceExports& dev) {
  char list[2048] = {};
  int length = 0, count = 0;
  if (dev.ListAllDev(nullptr, &length, &count) != 0 || count < 1) return "";
  if (dev.ListAllDev(list, &length, &count) != 0) return "";
  return list;
}

class DevicePeers : public ::testing::Test {
 protected:
  DevsvcProcess service_;
};

// Only the registered program may serve the module; a peer that is refused
// ends its wait with nothing sent to it, and the service that starts after it
// ended gets the load.
TEST_F(DevicePeers, FalseServiceAndKnockAreDroppedAndTheServiceThenServesTheLoad) {
  const ScopedValue image(HKEY_LOCAL_MACHINE, kServiceKey, kServiceImageValue,
                          service_.Executable());
  const struct {
    const wchar_t* mode;
    const char* name;
  } peers[] = {{L"pose", "false service"}, {L"knock", "knock"}};
  for (const auto& p : peers) {
    SCOPED_TRACE(p.name);
    PeerProcess peer(p.mode);
    ASSERT_NE(peer.Handle(), nullptr);
    bool started = false;
    {
      Beside starter([&] {
        if (WaitForSingleObject(peer.Handle(), kProcessWaitMs) == WAIT_OBJECT_0)
          started = service_.Start();
      });
      LoadedModule module(30000);
      ASSERT_TRUE(module.Loaded());
      EXPECT_FALSE(FirstTokenName(module.Device()).empty());
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(peer.ExitCode(), 0);
    service_.Stop();
  }
}

// After the service is lost the fresh instance is checked as at load: a
// false service that is there first is dropped unserved, the real one that
// starts after it serves the next request.
TEST_F(DevicePeers, AfterTheServiceIsLostAFalseOneIsDroppedAndTheRealOneServes) {
  const ToolLog log;
  const ScopedValue image(HKEY_LOCAL_MACHINE, kServiceKey, kServiceImageValue,
                          service_.Executable());
  ASSERT_TRUE(service_.Start());
  LoadedModule module(30000);
  ASSERT_TRUE(module.Loaded());
  ASSERT_FALSE(FirstTokenName(module.Device()).empty());
  service_.Stop();
  PeerProcess peer(L"pose");
  ASSERT_NE(peer.Handle(), nullptr);
  int length = 0, count = 0;
  EXPECT_EQ(module.Device().ListAllDev(nullptr, &length, &count), kExchangeFailed);
  bool started = false;
  {
    Beside starter([&] {
      if (WaitForSingleObject(peer.Handle(), kProcessWaitMs) == WAIT_OBJECT_0)
        started = service_.Start();
    });
    EXPECT_FALSE(FirstTokenName(module.Device()).empty());
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(peer.ExitCode(), 0) << "the false service was sent a request";
  const std::string text = log.Text();
  EXPECT_NE(text.find("TransactDevicePipe: the device service left, channel reset"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("client refused (another program)"), std::string::npos) << text;
}

TEST_F(DevicePeers, NameWhoseOnlyInstanceIsHeldFailsTheLoadWithTheReasonLogged) {
  const ToolLog log;
  HANDLE held = CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 2048, 2048,
                                 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  {
    LoadedModule module(30000);
    EXPECT_FALSE(module.Loaded());
  }
  CloseHandle(held);
  EXPECT_NE(log.Text().find("CreateDevicePipe: the pipe name is held by another process-Err:0x"),
            std::string::npos)
      << log.Text();
}

template <typename Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Takes and gives back the token lock on a thread of its own: true when it
// got it, which it cannot while another thread still holds it.
bool LockIsFreeForAnotherThread(HMODULE module) {
  using LockFunction = int(WINAPI*)();
  const auto lock = Export<LockFunction>(module, "LockUKey");
  const auto unlock = Export<LockFunction>(module, "UnlockUKey");
  bool taken = false;
  {
    Beside other([&] {
      taken = lock() == 1;
      if (taken) unlock();
    });
  }
  return taken;
}

// The exchange fails at its deadline: a provider entry point returns with the
// token lock released and a device export with 6. The service's late answer
// never passes for a later request's reply; once the service runs again the
// next request gets its own answer.
TEST_F(DevicePeers, FrozenServiceFailsTheExchangeAtItsDeadlineAndTheChannelRecovers) {
  const ToolLog log;
  ASSERT_TRUE(service_.Start());
  const DWORD servicePid = std::stoul(service_.Control("pid").value_or("0"));
  ASSERT_NE(servicePid, 0u);
  SetEnvironmentVariableW(L"VELCSP_EXCHANGE_TIMEOUT_MS", L"500");
  // Requests after the reset wait this long for the frozen service.
  LoadedModule module(2000);
  SetEnvironmentVariableW(L"VELCSP_EXCHANGE_TIMEOUT_MS", nullptr);
  ASSERT_TRUE(module.Loaded());
  const DeviceExports& dev = module.Device();
  using Acquire = BOOL(WINAPI*)(std::uintptr_t*, const char*, DWORD, void*);
  using SetParam = BOOL(WINAPI*)(std::uintptr_t, DWORD, const BYTE*, DWORD);
  using Release = BOOL(WINAPI*)(std::uintptr_t, DWORD);
  const auto acquire = Export<Acquire>(module.Module(), "Vel_CPAcquireContext");
  const auto setParam = Export<SetParam>(module.Module(), "Vel_CPSetProvParam");
  const auto release = Export<Release>(module.Module(), "Vel_CPReleaseContext");
  ASSERT_TRUE(acquire && setParam && release);
  std::uintptr_t provider = 0;
  constexpr DWORD kNewKeyset = 0x8;
  ASSERT_TRUE(acquire(&provider, nullptr, kNewKeyset, nullptr)) << std::hex << GetLastError();
  const std::string name = FirstTokenName(dev);
  DeviceHandle handle = 0;
  ASSERT_EQ(dev.OpenDev(name.data(), static_cast<int>(name.size()), &handle), 0);

  const std::uint8_t selectMaster[] = {0x00, 0xA4, 0x00, 0x0C, 0x00};
  const std::uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  const BYTE pin[] = "123456";
  std::uint8_t response[288] = {};
  int responseLength = -1;
  SetProcessFrozen(servicePid, true);
  // The PIN parameter checks the token under the lock first.
  EXPECT_FALSE(setParam(provider, kPpKeyExchangePin, pin, 0));
  EXPECT_TRUE(LockIsFreeForAnotherThread(module.Module()));
  EXPECT_EQ(dev.APDUDev(handle, selectMaster, sizeof selectMaster, response, &responseLength),
            kExchangeFailed);
  EXPECT_EQ(responseLength, -1);
  SetProcessFrozen(servicePid, false);

  EXPECT_EQ(dev.APDUDev(handle, challenge, sizeof challenge, response, &responseLength), 0);
  EXPECT_EQ(responseLength, 10);
  release(provider, 0);
  EXPECT_NE(log.Text().find("TransactDevicePipe: no reply within 500 ms, channel reset"),
            std::string::npos)
      << log.Text();
}
}  // namespace
}  // namespace vel::e2e
