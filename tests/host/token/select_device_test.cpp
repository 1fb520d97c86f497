// Vel_SelectDev against simulated tokens and a scripted selection dialog:
// no dialog for zero or one token, entries in list order with serials (blank
// for a token that does not answer), the chosen name, Cancel and list faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "device/device.h"
#include "platform/host/host_transport.h"
#include "platform/host/host_ui.h"
#include "sim/service/wire_format.h"
#include "tests/host/common/sim_fixture.h"
#include "token/identity.h"
#include "token/no_ui.h"
#include "token/select_device.h"

namespace vel::test {
namespace {
// These two presets let a test tell outputs that were left alone from an empty name or a zero
// length written by the call.
constexpr char kCallerName[] = "caller's name";
constexpr int kUntouchedLength = -7;

// A request starts with its two-byte code; anything shorter is not counted.
int CountRequests(const std::vector<Bytes>& requests, std::uint16_t code) {
  int count = 0;
  for (const Bytes& request : requests)
    if (request.size() >= 2 && sim::wire::ReadU16(request.data()) == code) ++count;
  return count;
}

// Opens and closes the token itself, and those requests are recorded like any others, so a test
// that counts opens has to clear the transport afterwards.
std::string SerialOf(const std::string& name) {
  DeviceHandle handle = 0;
  VelCSP_OpenDev(name.c_str(), static_cast<int>(name.size()), &handle);
  char serial[128]{};
  EXPECT_EQ(VelXe_GetSn(handle, serial), 0x9000);
  VelCSP_CloseDev(handle);
  return serial;
}

// A list reply as the service sends it: names (with their zero bytes) and a count.
Bytes ListReply(const std::string& names, std::uint32_t count) {
  Bytes reply(sim::wire::kReplyHead + names.size(), 0);
  sim::wire::PutU32(reply, sim::wire::kListLengthOffset, static_cast<std::uint32_t>(names.size()));
  std::memcpy(reply.data() + 6, names.data(), names.size());
  sim::wire::PutU32(reply, 6 + names.size(), count);
  return reply;
}

struct SelectCall {
  int result;
  char name[kDeviceNameSize];
  int length;
};

// Sets both outputs to their presets before the call, so each test can see whether the call wrote
// them.
SelectCall CallSelectDev() {
  SelectCall call{};
  std::strcpy(call.name, kCallerName);
  call.length = kUntouchedLength;
  call.result = Vel_SelectDev(call.name, &call.length);
  return call;
}

class SelectOneTokenTest : public SimDeviceTest {
 protected:
  SelectOneTokenTest() : SimDeviceTest(1) {}
};

TEST_F(SelectOneTokenTest, SingleTokenIsReturnedWithoutDialogOrOpen) {
  Transport().Clear();
  const SelectCall call = CallSelectDev();
  EXPECT_EQ(call.result, 0);
  EXPECT_STREQ(call.name, TokenName(0).c_str());
  EXPECT_EQ(call.length, static_cast<int>(TokenName(0).size()));
  EXPECT_TRUE(host::Ui().deviceDialogs.empty());
  // The name comes from the list alone, so a single token does not have to be opened.
  EXPECT_EQ(CountRequests(Transport().Requests(), sim::wire::kOpenDev), 0);
}

TEST_F(SelectOneTokenTest, NoTokenGivesAnEmptyName) {
  ASSERT_TRUE(Service().RemoveToken(TokenName(0)));
  // Success with an empty name and length 0, unlike a listing fault, which returns -1 and leaves
  // both outputs alone.
  const SelectCall call = CallSelectDev();
  EXPECT_EQ(call.result, 0);
  EXPECT_STREQ(call.name, "");
  EXPECT_EQ(call.length, 0);
  EXPECT_TRUE(host::Ui().deviceDialogs.empty());
}

TEST_F(SelectOneTokenTest, LongNameIsCutTo255Characters) {
  const std::string longName(300, 'n');
  // The list is fetched in two exchanges, so the same reply is queued twice. The 300 characters
  // are cut to 255, and the length reports the cut name.
  Transport().QueueReply(ListReply(longName + '\0', 1));
  Transport().QueueReply(ListReply(longName + '\0', 1));
  const SelectCall call = CallSelectDev();
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(std::string(call.name), longName.substr(0, 255));
  EXPECT_EQ(call.length, 255);
}

struct ListFault {
  const char* name;
  int failingCall;  // which of the two listing exchanges fails
};

// GoogleTest finds this function through the parameter's type, so it has to stay in the namespace
// of ListFault. Without it the parameter would be printed as raw bytes.
void PrintTo(const ListFault& fault, std::ostream* out) { *out << fault.name; }

class SelectListFaultTest : public SimDeviceTest,
                            public ::testing::WithParamInterface<ListFault> {};

TEST_P(SelectListFaultTest, UnreadableListGivesMinusOneAndWritesNothing) {
  // A good reply for the first exchange moves the failure to the second. The explicit length 2
  // keeps the zero byte, which a plain string literal conversion would drop.
  if (GetParam().failingCall == 2) Transport().QueueReply(ListReply(std::string("a\0", 2), 1));
  Transport().QueueFailure();
  const SelectCall call = CallSelectDev();
  EXPECT_EQ(call.result, -1);
  EXPECT_STREQ(call.name, kCallerName);
  EXPECT_EQ(call.length, kUntouchedLength);
}

// The generator's result becomes part of the test name, so the names must be unique and contain
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Faults, SelectListFaultTest,
                         ::testing::Values(ListFault{"first", 1}, ListFault{"second", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three tokens; the middle one does not answer card commands, so its serial
// cannot be read.
class SelectThreeTokensTest : public SimDeviceTest {
 protected:
  SelectThreeTokensTest() : SimDeviceTest(3) {}

  void SetUp() override {
    SimDeviceTest::SetUp();
    silentName_ = TokenName(1);
    // Stands in front of the simulated transport: card commands to the silent token fail here and
    // are not recorded, and everything else is passed on to Transport() and counted there.
    host::SetTransport([this](const std::uint8_t* request, int length, std::uint8_t* reply,
                              unsigned* replyLength) {
      const std::uint16_t code = sim::wire::ReadU16(request);
      if (code == sim::wire::kApduDev && sim::wire::ReadU32(request + 2) == silentHandle_)
        return false;
      if (!Transport().Transact(request, length, reply, replyLength)) return false;
      // The handle is known only from the reply, so the open request is forwarded first and its
      // handle noted afterwards. Opening the silent token therefore succeeds, and only its card
      // commands fail.
      if (code == sim::wire::kOpenDev &&
          std::string(reinterpret_cast<const char*>(request) + 6, length - 6) == silentName_)
        silentHandle_ = sim::wire::ReadU32(reply + 2);
      return true;
    });
  }

  std::string silentName_;
  // Until the silent token has been opened this value stands for no handle, so no card command is
  // blocked.
  std::uint32_t silentHandle_ = 0xFFFFFFFF;
};

TEST_F(SelectThreeTokensTest, ListsEveryTokenInOrderAndReturnsTheChosenName) {
  const std::string firstSerial = SerialOf(TokenName(0));
  const std::string lastSerial = SerialOf(TokenName(2));
  // Removes the opens and closes made by SerialOf() above, which would otherwise add to the counts
  // of three below.
  Transport().Clear();
  host::Ui().deviceChoices.push_back(1);

  const SelectCall call = CallSelectDev();
  EXPECT_EQ(call.result, 0);
  EXPECT_STREQ(call.name, TokenName(1).c_str());

  ASSERT_EQ(host::Ui().deviceDialogs.size(), 1u);
  const std::vector<DeviceChoice>& shown = host::Ui().deviceDialogs[0];
  ASSERT_EQ(shown.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(shown[i].DeviceName, TokenName(i).c_str());
  EXPECT_EQ(shown[0].SerialNumber, firstSerial);
  // Compares the whole field, zero bytes included, because a comparison as text would miss
  // leftover bytes after the first zero.
  EXPECT_EQ(std::string(shown[1].SerialNumber, sizeof shown[1].SerialNumber),
            std::string(sizeof shown[1].SerialNumber, '\0'))
      << "the silent token's serial field is not blank";
  EXPECT_EQ(shown[2].SerialNumber, lastSerial);

  const std::vector<Bytes> requests = Transport().Requests();
  EXPECT_EQ(CountRequests(requests, sim::wire::kOpenDev), 3);
  // Three closes for three opens: the silent token is closed as well, although reading its serial
  // failed.
  EXPECT_EQ(CountRequests(requests, sim::wire::kCloseDev), 3);
}

TEST_F(SelectThreeTokensTest, CancelKeepsTheCallersName) {
  // A choice of -1 plays the Cancel button. The result is still 0, so a caller can recognise
  // Cancel only by its unchanged name.
  host::Ui().deviceChoices.push_back(-1);
  const SelectCall call = CallSelectDev();
  EXPECT_EQ(call.result, 0);
  EXPECT_STREQ(call.name, kCallerName);
  EXPECT_EQ(host::Ui().deviceDialogs.size(), 1u);
}

TEST_F(SelectThreeTokensTest, UnderANoUiScopeTheChoiceFailsWithoutOpeningATokenOrTheDialog) {
  // The choice is queued although no dialog may appear: if one did, it would be answered and the
  // call would return a token name instead of -1.
  host::Ui().deviceChoices.push_back(1);
  Transport().Clear();
  const NoUiScope scope(true);
  const SelectCall call = CallSelectDev();
  EXPECT_EQ(call.result, -1);
  EXPECT_STREQ(call.name, kCallerName);
  EXPECT_EQ(call.length, kUntouchedLength);
  EXPECT_TRUE(host::Ui().deviceDialogs.empty());
  EXPECT_EQ(CountRequests(Transport().Requests(), sim::wire::kOpenDev), 0);
  // The scope remembers that a dialog was suppressed, so its owner can tell this -1 from a listing
  // fault.
  EXPECT_TRUE(scope.Refused());
}

TEST_F(SelectOneTokenTest, UnderANoUiScopeASingleTokenIsStillReturned) {
  const NoUiScope scope(true);
  const SelectCall call = CallSelectDev();
  EXPECT_EQ(call.result, 0);
  EXPECT_STREQ(call.name, TokenName(0).c_str());
  // With one token there is nothing to ask, so the scope has nothing to refuse.
  EXPECT_FALSE(scope.Refused());
}

TEST_F(SelectThreeTokensTest, CountBeyondTheListedNamesStopsAtTheListEnd) {
  // Two names, the second without its zero byte, and a count of five.
  const std::string names = TokenName(0) + '\0' + "stray";
  Transport().QueueReply(ListReply(names, 5));
  Transport().QueueReply(ListReply(names, 5));
  // Index 1 picks the unterminated entry, so the returned name also shows that nothing behind the
  // list was taken into it.
  host::Ui().deviceChoices.push_back(1);

  const SelectCall call = CallSelectDev();
  EXPECT_EQ(call.result, 0);
  EXPECT_STREQ(call.name, "stray");
  ASSERT_EQ(host::Ui().deviceDialogs.size(), 1u);
  EXPECT_EQ(host::Ui().deviceDialogs[0].size(), 2u);
}
}  // namespace
}  // namespace vel::test
