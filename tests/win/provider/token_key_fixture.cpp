/*
 * Backs the key, hash and signature tests with a provider context on a simulated token and a
 * separate CryptoAPI context, the judge, that checks the results. SetUp makes the key set and
 * opens both contexts; the helpers then call the provider's entry points with the handle kept in
 * provider_. Public keys and signatures leave the provider as plain bytes, which the judge imports
 * and verifies without sharing a handle with it. LogCapture stands apart and works on the
 * process-wide LogDirectory.
 */
#include "tests/win/provider/token_key_fixture.h"

#include <cstring>
#include <fstream>

#include "platform/host/host_ui.h"
#include "provider/entry_points.h"
#include "support/log.h"
#include "token/pin.h"

namespace vel::test {
namespace {
// Each Chinese character takes two bytes in GBK: 3 for "T--", 4 for each of the four two-digit
// groups with its character, 7 for the milliseconds and 2 for the closing dashes make 28.
constexpr std::size_t kLogPrefixBytes = 28;  // T--DD日HH时MM分SS秒mmm毫秒-- in GBK
}  // namespace

LogCapture::LogCapture() {
  char base[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, base);
  folder_ = std::string(base) + "vel_provider_log_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder_.c_str(), nullptr);
  std::strncpy(LogDirectory, folder_.c_str(), kLogPathSize - 1);
}

LogCapture::~LogCapture() {
  // Cleared first, so that the module no longer points at the folder while its files are deleted.
  LogDirectory[0] = 0;
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA((folder_ + "\\*.log").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do DeleteFileA((folder_ + "\\" + found.cFileName).c_str());
    while (FindNextFileA(search, &found));
    // The search holds the folder open, and RemoveDirectoryA takes only an empty folder, so both
    // the files and this handle go first.
    FindClose(search);
  }
  RemoveDirectoryA(folder_.c_str());
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA((folder_ + "\\*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return messages;
  do {
    std::ifstream file(folder_ + "\\" + found.cFileName);
    for (std::string line; std::getline(file, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line of 30 bytes gives its last 2, one of exactly 28 an empty message; a shorter one
      // cannot hold the prefix and is kept whole.
      messages.push_back(line.size() >= kLogPrefixBytes ? line.substr(kLogPrefixBytes) : line);
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return messages;
}

void TokenKeyTest::SetUp() {
  ProviderTest::SetUp();
  // As the module is at load: no PIN cached, and a cached PIN usable.
  ClearPinFromMem(nullptr);
  CachedPinUsable = true;
  MakeKeySet();
  const Acquired context = Acquire(nullptr, flags_);
  // A failed assertion leaves SetUp here with judge_ still 0, which TearDown allows for.
  ASSERT_TRUE(context.ok) << std::hex << context.error;
  provider_ = context.handle;
  ASSERT_TRUE(CryptAcquireContextW(&judge_, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                   CRYPT_VERIFYCONTEXT));
}

void TokenKeyTest::TearDown() {
  if (judge_ != 0) CryptReleaseContext(judge_, 0);
  ProviderTest::TearDown();
}

void TokenKeyTest::QueuePin(const char* pin) { host::Ui().pinAnswers.push_back({1, pin}); }

ProviderHandle TokenKeyTest::GenerateTokenKey(std::uint32_t keySpec) {
  QueuePin();
  ProviderHandle key = 0;
  EXPECT_TRUE(Vel_CPGenKey(provider_, keySpec, 0, &key)) << std::hex << LastError();
  return key;
}

// The first call, without a buffer, asks for the length and the second fills the blob. A refusal
// by either gives an empty result and no test failure, so the caller must check for it.
Bytes TokenKeyTest::ExportPublicKey(ProviderHandle key) {
  std::uint32_t length = 0;
  if (!Vel_CPExportKey(provider_, key, 0, PUBLICKEYBLOB, 0, nullptr, &length)) return {};
  Bytes blob(length);
  if (!Vel_CPExportKey(provider_, key, 0, PUBLICKEYBLOB, 0, blob.data(), &length)) return {};
  blob.resize(length);
  return blob;
}

ProviderHandle TokenKeyTest::HashOf(std::uint32_t algorithm, const std::string& data,
                                    ProviderHandle provider) {
  if (provider == 0) provider = provider_;
  ProviderHandle hash = 0;
  EXPECT_TRUE(Vel_CPCreateHash(provider, algorithm, 0, 0, &hash)) << std::hex << LastError();
  EXPECT_TRUE(Vel_CPHashData(provider, hash, reinterpret_cast<const std::uint8_t*>(data.data()),
                             static_cast<std::uint32_t>(data.size()), 0))
      << std::hex << LastError();
  return hash;
}

Bytes TokenKeyTest::Sign(ProviderHandle hash, std::uint32_t keySpec, std::uint32_t flags) {
  // A signature of a 1024-bit RSA key: 1024 / 8 = 128 bytes. No PIN is queued here, unlike in
  // GenerateTokenKey.
  Bytes signature(128);
  std::uint32_t length = static_cast<std::uint32_t>(signature.size());
  if (!Vel_CPSignHash(provider_, hash, keySpec, nullptr, flags, signature.data(), &length))
    return {};
  signature.resize(length);
  return signature;
}

std::vector<int> TokenKeyTest::TracedInstructions() const {
  std::vector<int> instructions;
  for (const Bytes& command : TracedCommands())
    if (command.size() >= 2) instructions.push_back(command[1]);
  return instructions;
}

// The caller owns the key returned and must destroy it; 0 means the judge refused the blob.
HCRYPTKEY TokenKeyTest::JudgeImport(const Bytes& blob) const {
  HCRYPTKEY key = 0;
  if (!CryptImportKey(judge_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key)) return 0;
  return key;
}

Bytes TokenKeyTest::JudgeKeyBlob(ALG_ID keySpec, DWORD blobType) const {
  HCRYPTKEY key = 0;
  // The upper 16 bits of the flags carry the key length. Without CRYPT_EXPORTABLE a private key
  // blob could not be exported below.
  EXPECT_TRUE(CryptGenKey(judge_, keySpec, (1024u << 16) | CRYPT_EXPORTABLE, &key));
  DWORD length = 0;
  CryptExportKey(key, 0, blobType, 0, nullptr, &length);
  Bytes blob(length);
  EXPECT_TRUE(CryptExportKey(key, 0, blobType, 0, blob.data(), &length));
  blob.resize(length);
  CryptDestroyKey(key);
  return blob;
}

bool TokenKeyTest::JudgeVerifies(const Bytes& publicKeyBlob, ALG_ID algorithm,
                                 const std::string& data, const Bytes& signature,
                                 DWORD flags) const {
  const HCRYPTKEY key = JudgeImport(publicKeyBlob);
  HCRYPTHASH hash = 0;
  bool verified = false;
  if (key != 0 && CryptCreateHash(judge_, algorithm, 0, 0, &hash) &&
      CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()),
                    static_cast<DWORD>(data.size()), 0))
    verified = CryptVerifySignatureW(hash, signature.data(), static_cast<DWORD>(signature.size()),
                                     key, nullptr, flags) != FALSE;
  // Reached on every outcome, so a failed import or hash frees what was made; the result is then
  // false, just as for a wrong signature.
  if (hash != 0) CryptDestroyHash(hash);
  if (key != 0) CryptDestroyKey(key);
  return verified;
}
}  // namespace vel::test
