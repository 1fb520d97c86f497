// The real module on the NT family (the Windows version this program runs as
// is set by its build): load with and without a device service, the device
// exports against devsvc.exe and against scripted replies, and the pipe's
// security as a client sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/device/loaded_module.h"
#include "tests/e2e/device/scripted_service.h"

// Runs the real module against two kinds of peer: devsvc.exe for normal traffic and injected
// faults, and an in-process scripted client for malformed replies, the pipe's security and the
// export table. The reply builders lay out raw bytes that the scripted client sends back in order,
// one for each request. Peers are declared before the module, so the module is unloaded first; the
// scripted client's thread normally ends only when that closes the pipe.
#define VEL_PASTE(a, b) a##_##b
// The extra level lets VEL_E2E_VERSION expand before ## joins it. With the version defined as 51,
// VEL_E2E_SUITE(DeviceNt) becomes DeviceNt_51; pasting directly would give
// DeviceNt_VEL_E2E_VERSION.
#define VEL_SUITE(a, b) VEL_PASTE(a, b)
#define VEL_E2E_SUITE(name) VEL_SUITE(name, VEL_E2E_VERSION)

namespace vel::e2e {
namespace {
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\velmon_device_message";
constexpr int kShortReply = 5;
constexpr int kExchangeFailed = 6;

// Stores the value low byte first: 289 is 0x121 and becomes 21 01 00 00. The caller must have
// sized the vector to at least at + 4.
void PutU32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Layout: two zero bytes, the length of the names at 2, the names from 6, then the count. The
// three bytes of "T0\0" with count 1 give 13 bytes, with the count at offset 9.
Bytes ListReply(const std::string& names, std::uint32_t count) {
  Bytes reply(6 + names.size() + 4, 0);
  PutU32(reply, 2, static_cast<std::uint32_t>(names.size()));
  std::copy(names.begin(), names.end(), reply.begin() + 6);
  PutU32(reply, 6 + names.size(), count);
  return reply;
}

// Ten header bytes, zero except for the declared length at 6, then 0x90 filler. The declared
// length is independent of the real size, so (2039, 20) promises 2039 data bytes and carries 10. A
// size below 10 would make the fill run past the vector.
Bytes DataReply(std::uint32_t declared, std::size_t size) {
  Bytes reply(size, 0x90);
  std::fill(reply.begin(), reply.begin() + 10, 0);
  PutU32(reply, 6, declared);
  return reply;
}

bool PipeExists() {
  HANDLE pipe =
      CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe != INVALID_HANDLE_VALUE) {
    CloseHandle(pipe);
    return true;
  }
  // An open that fails for another reason, such as a busy pipe, still means that the name exists.
  return GetLastError() != ERROR_FILE_NOT_FOUND;
}

class VEL_E2E_SUITE(DeviceNt) : public ::testing::Test {
 protected:
  void SetUp() override {
    // The version comes from Wine's per-program setting written before the run.
    ASSERT_FALSE(NineXFamily());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs under the wrong
    // version.
    ASSERT_EQ(MajorVersion(), kExpectedMajor);
  }
  static constexpr int kExpectedMajor = VEL_E2E_MAJOR;
};

TEST_F(VEL_E2E_SUITE(DeviceNt), RequestsReachTheDeviceService) {
  DevsvcProcess service;
  ASSERT_TRUE(service.Start());
  LoadedModule module;
  ASSERT_TRUE(module.Loaded());
  const DeviceExports& dev = module.Device();

  int length = -1, count = -1;
  ASSERT_EQ(dev.ListAllDev(nullptr, &length, &count), 0);
  ASSERT_EQ(count, 1);
  ASSERT_GT(length, 1);
  // The 'x' filler makes a missing terminator visible: the name would then run to the full length,
  // and the size check below, which counts one byte for the terminator, would fail.
  std::string list(length, 'x');
  ASSERT_EQ(dev.CspListAllDev(list.data(), &length, &count), 0);
  const std::string name = list.c_str();
  EXPECT_EQ(static_cast<int>(name.size()) + 1, length);

  DeviceHandle handle = 0;
  ASSERT_EQ(dev.OpenDev(name.data(), static_cast<int>(name.size()), &handle), 0);
  ASSERT_NE(handle, 0u);

  // SELECT with P2 0x0C asks for no response data, so just the two status bytes 90 00 are
  // expected.
  const std::uint8_t selectMaster[] = {0x00, 0xA4, 0x00, 0x0C, 0x00};
  std::uint8_t response[288] = {};
  int responseLength = 0;
  EXPECT_EQ(dev.APDUDev(handle, selectMaster, sizeof selectMaster, response, &responseLength), 0);
  ASSERT_EQ(responseLength, 2);
  EXPECT_EQ(response[0], 0x90);
  EXPECT_EQ(response[1], 0x00);

  std::uint8_t answer[256] = {};
  int answerLength = 0;
  EXPECT_EQ(dev.ResetDev(handle, answer, &answerLength), 0);
  EXPECT_GT(answerLength, 0);
  EXPECT_EQ(dev.CloseDev(handle), 0);

  DeviceHandle second = 0;
  EXPECT_EQ(dev.CspOpenDev(name.data(), static_cast<int>(name.size()), &second), 0);
  EXPECT_NE(second, 0u);
  EXPECT_EQ(dev.CspCloseDev(second), 0);
}

TEST_F(VEL_E2E_SUITE(DeviceNt), InjectedFaultsOfTheServiceGiveFiveAndSix) {
  DevsvcProcess service;
  ASSERT_TRUE(service.Start());
  LoadedModule module;
  ASSERT_TRUE(module.Loaded());
  const DeviceExports& dev = module.Device();
  int length = -1, count = -1;
  ASSERT_EQ(service.Control("fault short"), "ok");
  EXPECT_EQ(dev.ListAllDev(nullptr, &length, &count), kShortReply);
  EXPECT_EQ(length, -1);

  std::string list(64, '\0');
  length = static_cast<int>(list.size());
  ASSERT_EQ(dev.ListAllDev(list.data(), &length, &count), 0);
  DeviceHandle handle = 0;
  ASSERT_EQ(dev.OpenDev(list.c_str(), static_cast<int>(std::strlen(list.c_str())), &handle), 0);
  const std::uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  std::uint8_t response[288];
  int responseLength = -1;
  ASSERT_EQ(service.Control("fault wrong-length"), "ok");
  EXPECT_EQ(dev.APDUDev(handle, challenge, sizeof challenge, response, &responseLength),
            kExchangeFailed);
  EXPECT_EQ(responseLength, -1);
  EXPECT_EQ(dev.APDUDev(handle, challenge, sizeof challenge, response, &responseLength), 0);
  EXPECT_EQ(responseLength, 10);
}

TEST_F(VEL_E2E_SUITE(DeviceNt), MalformedRepliesFailAndTheChannelStaysInStep) {
  // The third reply is consistent in itself, 10 header bytes and 289 data bytes making 299, so its
  // one flaw is exceeding the 288-byte response buffer.
  ScriptedService service({
      Bytes{0x00, 0x00},                     // list: too short
      DataReply(2039, 20),                   // APDU: R beyond the reply
      DataReply(289, 299),                   // APDU: R beyond the caller's buffer
      DataReply(2, 3000),                    // longer than the pipe's buffer
      ListReply(std::string("T0\0", 3), 1),  // the next exchange reads its own reply
  });
  {
    // The inner scope unloads the module before Connected() joins the client thread. With the pipe
    // still open, that thread would sit in ReadFile and the join would not return.
    LoadedModule module;
    ASSERT_TRUE(module.Loaded());
    const DeviceExports& dev = module.Device();
    int length = -1, count = -1;
    EXPECT_EQ(dev.ListAllDev(nullptr, &length, &count), kShortReply);
    const std::uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    std::uint8_t response[288];
    int responseLength = -1;
    // One pass for each of the three DataReply entries; the loop count has to follow the script.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(dev.APDUDev(1, command, sizeof command, response, &responseLength),
                kExchangeFailed);
    EXPECT_EQ(responseLength, -1);
    EXPECT_EQ(dev.ListAllDev(nullptr, &length, &count), 0);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(count, 1);
  }
  ASSERT_TRUE(service.Connected());
  EXPECT_EQ(service.Requests().size(), 5u);
}

TEST_F(VEL_E2E_SUITE(DeviceNt), LoadFailsAndClosesThePipeWhenNoServiceComes) {
  {
    LoadedModule module(200);
    EXPECT_FALSE(module.Loaded());
  }
  EXPECT_FALSE(PipeExists());
}

// Connecting is for the user, SYSTEM and the Administrators; other users may
// only add instances; before Vista the NETWORK group is denied outright.
TEST_F(VEL_E2E_SUITE(DeviceNt), PipeDaclConnectsOnlyUserSystemAndAdministrators) {
  ScriptedService service({ListReply(std::string(), 0)});
  {
    LoadedModule module;
    ASSERT_TRUE(module.Loaded());
    int length = -1, count = -1;
    EXPECT_EQ(module.Device().ListAllDev(nullptr, &length, &count), 0);
    EXPECT_EQ(count, 0);
  }
  ASSERT_TRUE(service.Connected());
  const PipeSecurityView& security = service.Security();
  ASSERT_TRUE(security.read);
  std::vector<AceView> expected;
  // The deny entry is pushed first because the vectors are compared in order, and Windows
  // evaluates entries in that order too.
  if (kExpectedMajor < 6) expected.push_back({ACCESS_DENIED_ACE_TYPE, GENERIC_ALL, L"S-1-5-2"});
  for (const std::wstring& sid : {ProcessUserSid(), std::wstring(L"S-1-5-18"),
                                  std::wstring(L"S-1-5-32-544")})
    expected.push_back({ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, sid});
  // S-1-5-11 is Authenticated Users.
  expected.push_back({ACCESS_ALLOWED_ACE_TYPE, FILE_CREATE_PIPE_INSTANCE, L"S-1-5-11"});
  EXPECT_EQ(security.dacl, expected);
  // Major version 6 labels the pipe low integrity; earlier versions know no labels.
  if (kExpectedMajor == 6)
    EXPECT_EQ(security.labelSids, std::vector<std::wstring>({L"S-1-16-4096"}));
  else
    EXPECT_TRUE(security.labelSids.empty());
}

struct ExportCase {
  const char* name;
  int ordinal;
};

TEST_F(VEL_E2E_SUITE(DeviceNt), ExportsAreFoundByNameAndByOrdinal) {
  // The empty script is enough for the load to find its client. This test makes no device request,
  // and one would drop the connection.
  ScriptedService service({});
  LoadedModule module;
  ASSERT_TRUE(module.Loaded());
  const ExportCase exports[] = {
      {"VelCSP_OpenDev", 27}, {"VelCSP_CloseDev", 28}, {"VelCSP_ListAllDev", 29},
      {"VelKa_GetSn", 31},    {"VelKa_ChangePIN", 35}, {"Vel_Initialize", 91},
      {"Vel_Finalize", 92},   {"Vel_ListAllDev", 93},  {"Vel_OpenDev", 94},
      {"Vel_APDUDev", 95},    {"Vel_CloseDev", 96},    {"Vel_ResetDev", 97},
      {"Vel_GetDevInfo", 98},
  };
  for (const ExportCase& e : exports) {
    const FARPROC byName = GetProcAddress(module.Module(), e.name);
    EXPECT_NE(byName, nullptr) << e.name;
    // Two failed lookups would also compare equal, which is why the name is first checked for
    // null.
    EXPECT_EQ(byName, GetProcAddress(module.Module(), MAKEINTRESOURCEA(e.ordinal))) << e.name;
  }
}
}  // namespace
}  // namespace vel::e2e
