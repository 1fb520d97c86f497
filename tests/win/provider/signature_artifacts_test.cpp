// Signatures of the token for the native OpenSSL judge of the host tier: the
// exported PUBLICKEYBLOB, the signed text and its SHA-1 and MD5 signatures as
// CryptoAPI gives them, written into the artifacts folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "provider/capi_values.h"
#include "provider/entry_points.h"
#include "tests/win/provider/token_key_fixture.h"

namespace vel::test {
namespace {
using SignatureArtifactsTest = TokenKeyTest;

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << path;
}

TEST_F(SignatureArtifactsTest, WritesSignaturesForTheNativeJudge) {
  const char* folder = std::getenv("VEL_SIGNATURE_DIR");
  ASSERT_NE(folder, nullptr) << "VEL_SIGNATURE_DIR names the artifacts folder";
  CreateDirectoryA(folder, nullptr);
  const ProviderHandle key = GenerateTokenKey(AT_SIGNATURE);
  const std::string text = "SH SN IN SI|\"1\";\"Payee\";\"-\";\"Shop\";|";
  const std::string base = std::string(folder) + "\\";
  WriteFile(base + "public.blob", ExportPublicKey(key));
  WriteFile(base + "data.txt", Bytes(text.begin(), text.end()));
  const struct {
    ALG_ID algorithm;
    const char* name;
  } hashes[] = {{CALG_SHA1, "sha1.sig"}, {CALG_MD5, "md5.sig"}};
  for (const auto& h : hashes) {
    QueuePin();
    const Bytes signature = Sign(HashOf(h.algorithm, text), AT_SIGNATURE);
    ASSERT_EQ(signature.size(), 128u);
    WriteFile(base + h.name, signature);
  }
}
}  // namespace
}  // namespace vel::test
