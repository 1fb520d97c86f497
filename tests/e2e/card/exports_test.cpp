// The cipher, HMAC and wrapping exports of the built velcsp.dll, reached by
// name and by ordinal, give the vectors the native tests check against OpenSSL.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/host/card/card_vectors.h"

namespace {
using Cal3DesFn = int(WINAPI*)(std::uint8_t*, std::uint8_t*, int, int, const std::uint8_t*,
                               const std::uint8_t*, const std::uint8_t*);
using HmacShaFn = int(WINAPI*)(const std::uint8_t*, int, const std::uint8_t*, int, std::uint8_t*);
using CapduToSmFn = int(WINAPI*)(void*, std::uint8_t*, int, std::uint8_t*);

HMODULE module = nullptr;
// Shared by all tests of the suite, like module: one service process and one load of the DLL.
std::unique_ptr<vel::e2e::DevsvcProcess> service;

class CardExports : public testing::Test {
 protected:
  // Module start needs the device service.
  static void SetUpTestSuite() {
    service = std::make_unique<vel::e2e::DevsvcProcess>();
    // If the service does not start, the DLL is not loaded and module stays null, so SetUp fails
    // each test before its body runs.
    if (service->Start()) module = LoadLibraryW(L"velcsp.dll");
  }
  static void TearDownTestSuite() {
    // Undoes the set-up in reverse: the DLL is unloaded while the service still runs, and only
    // then is the service stopped.
    if (module != nullptr) FreeLibrary(module);
    module = nullptr;
    service.reset();
  }
  void SetUp() override { ASSERT_NE(module, nullptr) << "velcsp.dll did not load"; }

  // The export by name, checked to be the one under its ordinal too.
  template <typename Fn>
  static Fn Resolve(const char* name, WORD ordinal) {
    FARPROC byName = GetProcAddress(module, name);
    FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    // ASSERT_NE cannot be used in a function that returns a value, so a missing export is only
    // recorded here; the callers assert on the returned pointer before they call through it.
    EXPECT_NE(byName, nullptr) << name;
    EXPECT_EQ(byName, byOrdinal) << name << " @" << ordinal;
    // Through the generic function pointer type, which any other converts to.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(byOrdinal));
  }
};

TEST_F(CardExports, Cal3DesByOrdinal47) {
  using namespace vectors;
  const auto cal3des = Resolve<Cal3DesFn>("Cal3DES", 47);
  ASSERT_NE(cal3des, nullptr);
  struct Case {
    int mode;
    const std::uint8_t* expected;
    std::size_t size;
  };
  // The size is the number of output bytes compared: modes 1 and 3 are checked over both 8-byte
  // blocks of the 16-byte input, mode 5 over the first 8 bytes only. The input is copied afresh
  // for each case because the export takes it through a non-const pointer.
  for (const Case c : {Case{1, kEcb, 16}, Case{3, kCbc, 16}, Case{5, kMac, 8}}) {
    std::uint8_t input[16];
    std::uint8_t output[16] = {};
    std::memcpy(input, kPlain, sizeof input);
    ASSERT_EQ(cal3des(input, output, c.mode, 16, kKey1, kKey2, kIv), 0) << c.mode;
    EXPECT_EQ(std::memcmp(output, c.expected, c.size), 0) << c.mode;
  }
  std::uint8_t input[16] = {};
  std::uint8_t output[16] = {};
  // Refusals have distinct codes: mode 7 with a good length gives -2, while mode 4 with 12 bytes,
  // not a multiple of the 8-byte block, gives -3.
  EXPECT_EQ(cal3des(input, output, 7, 16, kKey1, kKey2, kIv), -2);
  EXPECT_EQ(cal3des(input, output, 4, 12, kKey1, kKey2, kIv), -3);
}

TEST_F(CardExports, HmacShaByOrdinal48) {
  using namespace vectors;
  const auto hmac = Resolve<HmacShaFn>("hmac_sha", 48);
  ASSERT_NE(hmac, nullptr);
  std::uint8_t digest[20] = {};
  // Success is 1 here and failure 0, the reverse of Cal3DES, where 0 is success.
  ASSERT_EQ(hmac(kHostRandom, 8, kSecret, 8, digest), 1);
  EXPECT_EQ(std::memcmp(digest, kHmac, sizeof digest), 0);
  // One byte more than the 64-byte block of SHA-1.
  const std::uint8_t tooLong[65] = {};
  EXPECT_EQ(hmac(tooLong, 65, kSecret, 8, digest), 0);
}

TEST_F(CardExports, CapduToSmByOrdinal49TakesTheCallersSessionRecord) {
  using namespace vectors;
  const auto wrap = Resolve<CapduToSmFn>("CAPDUtoSM", 49);
  ASSERT_NE(wrap, nullptr);
  std::uint8_t key[16];
  std::memcpy(key, kKey1, 8);
  std::memcpy(key + 8, kKey2, 8);
  std::uint8_t iv[16] = {};
  std::memcpy(iv, kIv, 8);
  // The record as an outside caller's header lays it out, case 2: five 32-bit
  // fields, three pointers, one 32-bit field; nine 32-bit words in a 32-bit
  // program, the pointers aligned to 8 bytes in a 64-bit one.
  struct CallerSession {
    std::int32_t reserved0, padding, claBits, commandCase, reserved1;
    std::uint8_t* iv;
    std::uint8_t* keyCopy;
    std::uint8_t* sessionKey;
    std::int32_t macPrefix;
  };
  static_assert(offsetof(CallerSession, iv) == (sizeof(void*) == 4 ? 20 : 24));
  static_assert(sizeof(CallerSession) == (sizeof(void*) == 4 ? 36 : 56));
  CallerSession session = {0, 1, 0x0C, 2, 1, iv, key, key, 0};
  std::uint8_t command[288] = {};
  std::memcpy(command, kSerialCommand, sizeof kSerialCommand);
  ASSERT_EQ(wrap(&session, command, 5, command), 19);
  EXPECT_EQ(std::memcmp(command, kSerialWrapped, sizeof kSerialWrapped), 0);

  std::uint8_t plain[4] = {0x00, 0xA4, 0x00, 0x00};
  std::uint8_t copy[288] = {};
  EXPECT_EQ(wrap(nullptr, plain, 4, copy), 4);
  EXPECT_EQ(std::memcmp(copy, plain, 4), 0);
}
}  // namespace
