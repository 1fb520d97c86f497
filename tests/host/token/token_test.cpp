// Fixture helpers of the token-layer tests.
#include "tests/host/token/token_test.h"

#include <algorithm>
#include <cstring>

#include "card/apdu.h"
#include "card/session.h"
#include "card/status.h"
#include "device/device.h"

namespace vel::test {
namespace {
// Lets token-layer tests work on the first simulated token from two sides. Commands go through the
// handle that SetUp opens, while the file helpers read and replace content inside the simulator
// and so add no APDUs to the recorded requests. SetUp and CreateTokenFile clear that record last,
// so a test sees just what was sent after them.
constexpr std::uint16_t kPipeApduCode = 5;
constexpr std::size_t kPipeApduAt = 10;
const char kUserPin[] = "123456";
}  // namespace

void TokenTest::SetUp() {
  SimDeviceTest::SetUp();
  handle_ = Open(TokenName(0));
  ASSERT_NE(handle_, 0u);
  Transport().Clear();
}

DeviceHandle TokenTest::Open(const std::string& name) {
  DeviceHandle handle = 0;
  VelCSP_OpenDev(name.c_str(), static_cast<int>(name.size()), &handle);
  return handle;
}

Bytes TokenTest::File(std::uint16_t fileId) {
  Bytes content;
  Service().WithToken(TokenName(0), [&](sim::SimToken& token) {
    // A missing file gives the same result as an empty one.
    content = token.FileContent(fileId).value_or(Bytes{});
  });
  return content;
}

void TokenTest::SetFile(std::uint16_t fileId, const Bytes& content) {
  bool stored = false;
  Service().WithToken(
      TokenName(0), [&](sim::SimToken& token) { stored = token.SetFileContent(fileId, content); });
  ASSERT_TRUE(stored);
}

void TokenTest::SetSlotName(int slot, const std::string& name) {
  Bytes directory = File(kContainerFileId);
  // Clearing the whole field first keeps the tail of a longer old name from surviving. The name of
  // slot 1 starts at 1 * 128 + 64 = 192; the new name has to fit in the field.
  std::memset(directory.data() + slot * kSlotBytes + kNameAt, 0, kContainerNameSize);
  std::memcpy(directory.data() + slot * kSlotBytes + kNameAt, name.data(), name.size());
  SetFile(kContainerFileId, directory);
}

std::string TokenTest::SlotName(int slot) {
  const Bytes directory = File(kContainerFileId);
  const char* name = reinterpret_cast<const char*>(directory.data() + slot * kSlotBytes + kNameAt);
  // A name that fills the field has no terminator, so the search is bounded.
  return std::string(name, strnlen(name, kContainerNameSize));
}

void TokenTest::CreateTokenFile(std::uint16_t fileId, const Bytes& content) {
  const std::uint8_t id[2] = {static_cast<std::uint8_t>(fileId >> 8),
                              static_cast<std::uint8_t>(fileId)};
  const std::uint8_t application[] = {0x15, 0x01};
  ASSERT_EQ(SelectPath(handle_, application, sizeof application, nullptr), kSwSuccess);
  std::uint8_t key[20] = {};
  int keyLength = 0;
  ASSERT_EQ(
      DeriveSessionKey(handle_, kKeyRefUserPin, reinterpret_cast<const std::uint8_t*>(kUserPin),
                       sizeof kUserPin - 1, key, &keyLength),
      kSwSuccess);
  SmSession session = {};
  ASSERT_EQ(OpenSmSession(handle_, &session, key, keyLength), kSwSuccess);
  const int created = CreateBinaryFile(handle_, id, static_cast<int>(content.size()), &session);
  // Closed before the result is checked, because a failed assertion returns at once and would skip
  // this.
  CloseSmSession(&session);
  ASSERT_EQ(created, kSwSuccess);
  // The creation passed on the size alone; the content is put in here without any write command.
  SetFile(fileId, content);
  Transport().Clear();
}

std::vector<Bytes> TokenTest::SentApdus() {
  std::vector<Bytes> apdus;
  for (const Bytes& request : Transport().Requests()) {
    if (request.size() < kPipeApduAt || request[0] != kPipeApduCode || request[1] != 0) continue;
    apdus.emplace_back(request.begin() + kPipeApduAt, request.end());
  }
  return apdus;
}

bool StartsWith(const Bytes& apdu, const Bytes& prefix) {
  // The size test comes first so that std::equal does not read past a short APDU.
  return apdu.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), apdu.begin());
}
}  // namespace vel::test
