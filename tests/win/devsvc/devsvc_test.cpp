// devsvc.exe on the real pipe: this program creates the module's pipe the
// way the module does and checks what the service answers.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <thread>

#include "sim/devsvc/control_client.h"
#include "tests/e2e/common/devsvc_process.h"
#include "tests/win/devsvc/devsvc_run.h"
#include "tests/win/devsvc/module_pipe.h"
#include "tests/host/simservice/wire_helpers.h"

namespace {
using namespace simtest;
using devsvctest::ModulePipe;

// Checks the device service as a separate process through its two channels. The test owns the
// server end of the module's pipe, the service connects to it as a client, and requests and
// replies are then exchanged one pair at a time. Control commands travel separately and change
// tokens or inject faults while pipes stay connected. Replies start with a two-byte result; in
// APDU replies a length stands at offset 6 with the data after it. The last test runs without a
// service.
constexpr std::uint16_t kInitialize = 1, kFinalize = 2, kList = 3, kClose = 6, kReset = 7,
                        kInfo = 8;

class DevsvcTest : public ::testing::Test {
 protected:
  DevsvcTest() : service_(vel::e2e::DevsvcOptions{{}, 2, {}, 20000}) {}
  void SetUp() override { ASSERT_TRUE(service_.Start()) << "devsvc.exe did not start"; }

  Bytes Ask(ModulePipe& pipe, const Bytes& request) {
    std::optional<Bytes> reply = pipe.Transact(request);
    EXPECT_TRUE(reply.has_value());
    // Ten 0xFF bytes let the caller go on after the recorded failure: the result is not zero, and
    // the words at offsets 2 and 6 can still be read.
    return reply.value_or(Bytes(10, 0xFF));
  }
  std::uint32_t Open(ModulePipe& pipe, const std::string& name) {
    const Bytes reply = Ask(pipe, OpenRequest(name));
    EXPECT_EQ(Result(reply), 0);
    EXPECT_EQ(reply.size(), 6u);
    return U32At(reply, 2);
  }
  std::string Control(const std::string& command) {
    return service_.Control(command).value_or("no answer");
  }

  vel::e2e::DevsvcProcess service_;
};

TEST_F(DevsvcTest, TheEightRequestsGetTheirReplies) {
  ModulePipe pipe;
  ASSERT_TRUE(pipe.Connect());
  EXPECT_EQ(Ask(pipe, Code(kInitialize)), Code(0));

  // Each name needs a NUL of its own, which a literal would lose on conversion to std::string. Two
  // names of 15 characters plus NUL make 32 bytes, so the expected reply has 2 + 4 + 32 + 4 = 42
  // bytes, with the token count last.
  const std::string names = std::string("VEL USB Token 0") + '\0' + "VEL USB Token 1" + '\0';
  Bytes list = Code(0);
  AppendU32(list, static_cast<std::uint32_t>(names.size()));
  list.insert(list.end(), names.begin(), names.end());
  AppendU32(list, 2);
  EXPECT_EQ(Ask(pipe, Code(kList)), list);

  const std::uint32_t handle = Open(pipe, "VEL USB Token 1");
  EXPECT_NE(handle, 0u);
  const Bytes apdu = Ask(pipe, ApduRequest(handle, kGetChallenge8));
  EXPECT_EQ(Result(apdu), 0);
  EXPECT_EQ(U32At(apdu, 2), 0u);
  const Bytes response = ReplyData(apdu);
  ASSERT_EQ(response.size(), 10u);
  EXPECT_EQ(Bytes(response.end() - 2, response.end()), Bytes({0x90, 0x00}));

  const Bytes reset = Ask(pipe, HandleRequest(kReset, handle));
  EXPECT_EQ(Result(reset), 0);
  EXPECT_FALSE(ReplyData(reset).empty());
  const Bytes info = ReplyData(Ask(pipe, HandleRequest(kInfo, handle)));
  EXPECT_NE(std::string(info.begin(), info.end()).find("VEL USB Token 1"), std::string::npos);

  EXPECT_EQ(Ask(pipe, HandleRequest(kClose, handle)), Bytes(6, 0));
  EXPECT_NE(Result(Ask(pipe, ApduRequest(handle, kGetChallenge8))), 0);
  EXPECT_NE(Result(Ask(pipe, OpenRequest("VEL USB Token 5"))), 0);
  EXPECT_EQ(Ask(pipe, Code(kFinalize)), Code(0));
}

TEST_F(DevsvcTest, TwoModuleInstancesAreServedAtTheSameTime) {
  ModulePipe first;
  ASSERT_TRUE(first.Connect());
  // The second instance comes while the first one is connected and idle.
  bool secondWorks = false;
  std::thread other([&] {
    ModulePipe second;
    const std::optional<Bytes> open =
        second.Connect() ? second.Transact(OpenRequest("VEL USB Token 0")) : std::nullopt;
    const std::optional<Bytes> apdu =
        open ? second.Transact(ApduRequest(U32At(*open, 2), kGetChallenge8)) : std::nullopt;
    secondWorks = apdu && Result(*apdu) == 0 && U32At(*apdu, 6) == 10;
  });
  // After the join the flag can be read without further synchronisation.
  other.join();
  EXPECT_TRUE(secondWorks);
  const std::uint32_t handle = Open(first, "VEL USB Token 0");
  EXPECT_EQ(Result(Ask(first, ApduRequest(handle, kGetChallenge8))), 0);
}

TEST_F(DevsvcTest, InjectedFaultsArriveAsConfigured) {
  ModulePipe pipe;
  ASSERT_TRUE(pipe.Connect());
  const std::uint32_t handle = Open(pipe, "VEL USB Token 0");
  const Bytes apdu = ApduRequest(handle, kGetChallenge8);
  EXPECT_EQ(Control("fault short"), "ok");
  EXPECT_EQ(Ask(pipe, apdu).size(), 6u);
  EXPECT_EQ(Control("fault wrong-length"), "ok");
  // With the 10 bytes before the data, 2039 would make 2049, one more than the 2048-byte reply
  // buffer of the pipe holds.
  EXPECT_EQ(U32At(Ask(pipe, apdu), 6), 2039u);
  EXPECT_EQ(Control("fault delay 20"), "ok");
  EXPECT_EQ(U32At(Ask(pipe, apdu), 6), 10u);

  // No reply: the service drops the connection, as a vanished service would.
  EXPECT_EQ(Control("fault no-reply"), "ok");
  EXPECT_FALSE(pipe.Transact(apdu).has_value());
  // One request uses the fault up: no command clears it, yet the next exchange is answered
  // normally.
  ModulePipe fresh;
  ASSERT_TRUE(fresh.Connect());
  EXPECT_EQ(U32At(Ask(fresh, apdu), 6), 10u);  // handles belong to the token, not the connection
}

TEST_F(DevsvcTest, ControlRemovesAndInsertsTokensWhileModulesAreConnected) {
  ModulePipe pipe;
  ASSERT_TRUE(pipe.Connect());
  const std::uint32_t handle = Open(pipe, "VEL USB Token 0");
  EXPECT_EQ(Control("remove VEL USB Token 0"), "ok");
  const Bytes refused = Ask(pipe, ApduRequest(handle, kGetChallenge8));
  EXPECT_NE(Result(refused), 0);
  EXPECT_EQ(U32At(refused, 6), 0u);
  // One 16-byte name is left, so the count follows the 2-byte result, the 4-byte length and that
  // name, at offset 22.
  EXPECT_EQ(U32At(Ask(pipe, Code(kList)), 2 + 4 + 16), 1u);

  EXPECT_EQ(Control("insert 0"), "ok");
  // Putting the token back does not revive the old handle; the module has to open the token again.
  EXPECT_NE(Result(Ask(pipe, ApduRequest(handle, kGetChallenge8))), 0);
  const std::uint32_t fresh = Open(pipe, "VEL USB Token 0");
  EXPECT_NE(fresh, handle);
  EXPECT_EQ(Result(Ask(pipe, ApduRequest(fresh, kGetChallenge8))), 0);
}

TEST_F(DevsvcTest, TokensSurviveARestartOfTheService) {
  EXPECT_EQ(Control("add"), "ok VEL USB Token 2");
  ASSERT_TRUE(service_.Restart());
  // The added token comes back too, and its serial number continues the row: EF, F0, F1 at the
  // end.
  EXPECT_EQ(Control("list"),
            "VEL USB Token 0\tinserted\t0000001234ABCDEF\n"
            "VEL USB Token 1\tinserted\t0000001234ABCDF0\n"
            "VEL USB Token 2\tinserted\t0000001234ABCDF1\n");
}

TEST_F(DevsvcTest, ASecondServiceRefusesToStartAndTheFirstGoesOn) {
  vel::e2e::DevsvcProcess second(vel::e2e::DevsvcOptions{{}, 1, {}, 3000});
  EXPECT_FALSE(second.Start());
  EXPECT_TRUE(service_.Running());
  // A running process could still have stopped answering, so a command is sent as well.
  EXPECT_EQ(Control("remove 1"), "ok");
}

// Runs "devsvc.exe control ARGS"; its exit code and what it printed.
std::pair<DWORD, std::string> RunControlCommandLine(const std::wstring& executable,
                                                    const std::wstring& arguments) {
  return devsvctest::RunDevsvc(executable, L"control " + arguments);
}

TEST_F(DevsvcTest, TheCommandLineSendsOneControlCommand) {
  const auto [listed, listing] = RunControlCommandLine(service_.Executable(), L"list");
  EXPECT_EQ(listed, 0u);
  EXPECT_NE(listing.find("VEL USB Token 1\tinserted"), std::string::npos) << listing;
  const auto [removed, answer] = RunControlCommandLine(service_.Executable(), L"remove 1");
  EXPECT_EQ(removed, 0u);
  EXPECT_NE(Control("list").find("VEL USB Token 1\tremoved"), std::string::npos) << answer;
  const auto [refused, error] = RunControlCommandLine(service_.Executable(), L"frobnicate");
  // Exit code 1 stands for a refused command and 2 for a command line without one; the last test
  // covers 3, no service.
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(error.rfind("error", 0), 0u) << error;
  const auto [usage, text] = RunControlCommandLine(service_.Executable(), L"");
  EXPECT_EQ(usage, 2u);
  EXPECT_NE(text.find("control needs a command"), std::string::npos) << text;
}

TEST_F(DevsvcTest, AFailingControlCommandLeavesTheServiceRunning) {
  const std::wstring longPin(33, L'7');
  const auto [code, answer] =
      RunControlCommandLine(service_.Executable(), L"set-pin 0 1 " + longPin);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(answer.rfind("error", 0), 0u) << answer;
  EXPECT_TRUE(service_.Running());
  // A second refusal, this time sent by the test itself; the listing after it shows that the
  // service still answers and token 0 is still inserted.
  EXPECT_EQ(Control("set-tries 0 1 11").rfind("error", 0), 0u);
  EXPECT_EQ(Control("list").rfind("VEL USB Token 0\tinserted", 0), 0u);
}

TEST(DevsvcControlWithoutServiceTest, NoServiceHasAnExitCodeOfItsOwn) {
  const auto [code, text] = RunControlCommandLine(vel::e2e::ProgramDirectory() + L"devsvc.exe",
                                                  L"list");
  EXPECT_EQ(code, 3u);
  EXPECT_NE(text.find("no device service answered"), std::string::npos) << text;
}

TEST(DevsvcControlWithoutServiceTest, AServiceThatNeverAnswersCountsAsNone) {
  // Takes the connection and the command, and keeps silent.
  HANDLE silent = CreateNamedPipeW(devsvc::kControlPipeName, PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE);
  std::string command(16, '\0');
  std::thread listener([&] {
    DWORD read = 0;
    if ((ConnectNamedPipe(silent, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) &&
        ReadFile(silent, command.data(), static_cast<DWORD>(command.size()), &read, nullptr)) {
      command.resize(read);
    }
  });
  const auto [code, text] = RunControlCommandLine(vel::e2e::ProgramDirectory() + L"devsvc.exe",
                                                  L"list");
  // Should the client not have come, a client of our own ends the listener's wait.
  HANDLE release = CreateFileW(devsvc::kControlPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (release != INVALID_HANDLE_VALUE) CloseHandle(release);
  listener.join();
  EXPECT_EQ(command, "list");  // the client got through and then waited in vain
  EXPECT_EQ(code, 3u);
  EXPECT_NE(text.find("no device service answered"), std::string::npos) << text;
  CloseHandle(silent);
}
constexpr wchar_t kOwnerVariable[] = L"VEL_TEST_SERVICE_OWNER";

// Run by the next test in a process of its own, which it then kills.
TEST(DevsvcOwnerTest, HoldsAServiceUntilKilled) {
  if (GetEnvironmentVariableW(kOwnerVariable, nullptr, 0) == 0) {
    GTEST_SKIP() << "the process that the next test starts and kills";
  }
  vel::e2e::DevsvcProcess service;
  ASSERT_TRUE(service.Start());
  Sleep(INFINITE);
}

TEST(DevsvcOwnerTest, AKilledTestTakesItsServiceWithIt) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring commandLine = std::wstring(L"\"") + self +
                             L"\" --gtest_filter=DevsvcOwnerTest.HoldsAServiceUntilKilled";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION owner{};
  SetEnvironmentVariableW(kOwnerVariable, L"1");
  const BOOL started = CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &startup, &owner);
  SetEnvironmentVariableW(kOwnerVariable, nullptr);
  ASSERT_TRUE(started);
  std::optional<std::string> pid;
  for (int i = 0; i < 200 && !pid; ++i) pid = devsvc::SendControlCommand("pid", 100);
  HANDLE service = pid ? OpenProcess(SYNCHRONIZE, FALSE, std::stoul(*pid)) : nullptr;
  TerminateProcess(owner.hProcess, 1);
  CloseHandle(owner.hThread);
  CloseHandle(owner.hProcess);
  ASSERT_NE(service, nullptr) << "the owner's service never answered";
  EXPECT_EQ(WaitForSingleObject(service, 20000), WAIT_OBJECT_0);
  CloseHandle(service);
}
}  // namespace
