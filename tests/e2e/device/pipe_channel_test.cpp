// The module's pipe code linked into the test program: after the pipe is
// closed every request fails at once, from any thread; a client that came and
// went before the wait, or one the check refuses, is disconnected; and the
// check's decisions on users, integrity levels and programs.
#include <windows.h>
// sddl.h needs windows.h first.
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "device/device.h"
#include "device/pipe.h"
#include "platform/win32/pipe_peer.h"
#include "support/log.h"
#include "tests/e2e/device/scripted_service.h"

namespace vel::e2e {
namespace {
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\velmon_device_message";

Bytes EmptyListReply() { return Bytes(10, 0); }

std::wstring ThisProgram() {
  wchar_t path[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  return path;
}

TEST(DevicePipe, ClosedPipeFailsRequestsFromAnyThread) {
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
  ScriptedService service({EmptyListReply()});
  ASSERT_TRUE(ConnectDevicePipe());
  int length = -1, count = -1;
  EXPECT_EQ(Vel_ListAllDev(nullptr, &length, &count), 0);
  EXPECT_EQ(count, 0);

  EXPECT_TRUE(CloseDevicePipe());
  EXPECT_TRUE(CloseDevicePipe());
  length = count = -1;
  EXPECT_EQ(Vel_ListAllDev(nullptr, &length, &count), kDeviceExchangeFailed);
  int fromOtherThread = 0;
  std::thread([&] { fromOtherThread = Vel_ListAllDev(nullptr, &length, &count); }).join();
  EXPECT_EQ(fromOtherThread, kDeviceExchangeFailed);
  EXPECT_EQ(Vel_Initialize(), 0);
  EXPECT_EQ(length, -1);
  ASSERT_TRUE(service.Connected());
  EXPECT_EQ(service.Requests().size(), 1u);
}

TEST(DevicePipe, ClientThatCameAndWentBeforeTheWaitIsDroppedAndTheWaitGoesOn) {
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
  ASSERT_TRUE(CreateDevicePipe());
  // Opened and closed before the module waits: the instance answers ERROR_NO_DATA.
  HANDLE knock = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
  ASSERT_NE(knock, INVALID_HANDLE_VALUE);
  CloseHandle(knock);
  ScriptedService service({EmptyListReply()});
  ASSERT_TRUE(AwaitDeviceService());
  int length = -1, count = -1;
  EXPECT_EQ(Vel_ListAllDev(nullptr, &length, &count), 0);
  CloseDevicePipe();
  ASSERT_TRUE(service.Connected());
  EXPECT_EQ(service.Requests().size(), 1u);
}

// With the registry naming another program, this program's client is refused
// before any request, the wait ends at its deadline and the log says why.
TEST(DevicePipe, ClientOfAnotherProgramIsRefusedAndLogged) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("velcsp-pipe-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(folder);
  std::snprintf(LogDirectory, kLogPathSize, "%s", folder.string().c_str());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDeviceServiceKey, 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring other = L"C:\\windows\\system32\\notepad.exe";
  RegSetValueExW(key, kDeviceServiceImageValue, 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(other.c_str()),
                 static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"1000");
  {
    ScriptedService service({EmptyListReply()});
    EXPECT_FALSE(ConnectDevicePipe());
    ASSERT_TRUE(service.Connected());
    EXPECT_TRUE(service.Requests().empty());
  }
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kDeviceServiceKey, kDeviceServiceImageValue);
  LogDirectory[0] = '\0';

  SYSTEMTIME now;
  GetLocalTime(&now);
  char month[16];
  std::snprintf(month, sizeof month, "%04d%02d.log", now.wYear, now.wMonth);
  std::ifstream file(folder / month, std::ios::binary);
  std::ostringstream log;
  log << file.rdbuf();
  const std::string expected = "ConnectDevicePipe: client refused (another program), pid " +
                               std::to_string(GetCurrentProcessId());
  EXPECT_NE(log.str().find(expected), std::string::npos) << log.str();
  file.close();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

PSID Sid(const wchar_t* text) {
  PSID sid = nullptr;
  ConvertStringSidToSidW(text, &sid);
  return sid;
}

// Wine runs every process as one user, so the decision is checked by itself.
TEST(DevicePipePeer, UserDecision) {
  const wchar_t* self = L"S-1-5-21-1-2-3-1000";
  const struct {
    const wchar_t* peer;
    bool accepted;
  } cases[] = {
      {L"S-1-5-21-1-2-3-1000", true},  // this process's user
      {L"S-1-5-18", true},             // SYSTEM
      {L"S-1-5-19", true},             // LocalService
      {L"S-1-5-20", true},             // NetworkService
      {L"S-1-5-21-1-2-3-1001", false},  // another user
      {L"S-1-5-7", false},              // anonymous
      {L"S-1-1-0", false},              // Everyone
      {L"S-1-5-32-544", false},         // the Administrators group is no user
  };
  PSID selfSid = Sid(self);
  for (const auto& c : cases) {
    PSID peer = Sid(c.peer);
    EXPECT_EQ(IsAcceptedPeerUser(peer, selfSid), c.accepted) << c.peer;
    LocalFree(peer);
  }
  LocalFree(selfSid);
}

// Wine runs every process at one integrity level, so this decision too is
// checked by itself, on labels made here.
TEST(DevicePipePeer, IntegrityDecision) {
  const struct {
    const wchar_t* label;
    bool accepted;
  } cases[] = {
      {L"S-1-16-0", false},      // untrusted
      {L"S-1-16-4096", false},   // low: a sandboxed renderer of this user
      {L"S-1-16-8191", false},   // just below medium
      {L"S-1-16-8192", true},    // medium
      {L"S-1-16-8448", true},    // medium plus
      {L"S-1-16-12288", true},   // high
      {L"S-1-16-16384", true},   // system
      {L"S-1-16-8192-1", false},  // no label: two sub-authorities
      {L"S-1-5-18", false},       // a user, not a label
  };
  for (bool systemHasLevels : {true, false}) {
    for (const auto& c : cases) {
      PSID label = Sid(c.label);
      ASSERT_NE(label, nullptr) << c.label;
      EXPECT_EQ(IsAcceptedPeerIntegrity(label, systemHasLevels), c.accepted) << c.label;
      LocalFree(label);
    }
  }
  // The labels of the system's own kinds, as CreateWellKnownSid makes them.
  const struct {
    WELL_KNOWN_SID_TYPE type;
    bool accepted;
  } known[] = {{WinLowLabelSid, false},
               {WinMediumLabelSid, true},
               {WinHighLabelSid, true},
               {WinSystemLabelSid, true}};
  for (const auto& k : known) {
    alignas(SID) BYTE label[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof label;
    ASSERT_TRUE(CreateWellKnownSid(k.type, nullptr, label, &size)) << k.type;
    EXPECT_EQ(IsAcceptedPeerIntegrity(label, true), k.accepted) << k.type;
  }
  // A token without a level: only where the system has none.
  EXPECT_TRUE(IsAcceptedPeerIntegrity(nullptr, false));
  EXPECT_FALSE(IsAcceptedPeerIntegrity(nullptr, true));
}

TEST(DevicePipePeer, ImageDecision) {
  const std::wstring program = ThisProgram();
  std::wstring upper = program;
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  const std::wstring folder = program.substr(0, program.find_last_of(L'\\'));
  const std::wstring name = program.substr(program.find_last_of(L'\\') + 1);
  EXPECT_TRUE(SameImagePath(program.c_str(), program.c_str()));
  EXPECT_TRUE(SameImagePath(program.c_str(), upper.c_str()));
  EXPECT_TRUE(SameImagePath(program.c_str(), (folder + L"\\.\\" + name).c_str()));
  EXPECT_FALSE(SameImagePath(program.c_str(), (folder + L"\\devsvc.exe").c_str()));
  EXPECT_FALSE(SameImagePath(program.c_str(), (program + L"x").c_str()));
}
}  // namespace
}  // namespace vel::e2e
