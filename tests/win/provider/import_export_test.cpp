// Key blobs in and out: the PUBLICKEYBLOB with its buffer cases, public keys
// imported, key pairs written onto the token, and session keys wrapped for
// the token's exchange key by the system's software provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/host/host_ui.h"
#include "provider/capi_values.h"
#include "provider/entry_points.h"
#include "provider/registry.h"
#include "tests/win/provider/token_key_fixture.h"

namespace vel::test {
namespace {
// Drives Vel_CPImportKey and Vel_CPExportKey with public, private and wrapped session key blobs
// and checks the outcome against the system's own CryptoAPI provider, the judge. Blobs and data
// pass both ways: the judge imports what the token exports, and the token decrypts what the judge
// encrypts. The helpers turn a call into one comparable value, an error code or a plaintext. Tests
// that write a private key or unwrap a session key queue a PIN first, while refusals due before
// any key operation are checked through the instruction trace and the PIN prompts.
class ImportExportTest : public TokenKeyTest {
 protected:
  // Gives 0 for success and the last error otherwise, so one comparison covers both outcomes. The
  // handle is zeroed before the call, so a nonzero value afterwards was written by the import
  // itself.
  std::uint32_t Import(const Bytes& blob, ProviderHandle importKey, ProviderHandle* key,
                       std::uint32_t flags = 0) {
    *key = 0;
    return Vel_CPImportKey(Provider(), blob.data(), static_cast<std::uint32_t>(blob.size()),
                           importKey, flags, key)
               ? 0
               : LastError();
  }

  // Holds for an empty trace too, because all_of accepts an empty range. Clear the trace first, or
  // the instructions of an earlier key generation are judged as well.
  bool OnlyPresenceChecksSent() const {
    const std::vector<int> sent = TracedInstructions();
    return std::all_of(sent.begin(), sent.end(), [](int ins) { return ins == 0x84; });
  }

  // Overwrites four bytes in the machine's little-endian order, which the blob fields use too.
  // Nothing checks the bounds, so at + 4 must not pass the end. In the RSA blobs offset 4 holds
  // the algorithm, 8 the magic and 16 the public exponent.
  static void SetU32(Bytes* blob, std::size_t at, std::uint32_t value) {
    std::memcpy(blob->data() + at, &value, 4);
  }

  // Takes the data by value because decryption works in place. The call lowers length from the
  // ciphertext's size to the plaintext's, and the resize drops the padding. A failure gives an
  // empty result, which cannot equal the nonempty messages compared here.
  Bytes DecryptWith(ProviderHandle key, Bytes data) {
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    if (!Vel_CPDecrypt(Provider(), key, 0, TRUE, 0, data.data(), &length)) return {};
    data.resize(length);
    return data;
  }
};

TEST_F(ImportExportTest, PublicKeyBlobOfATokenKeyAndItsBufferCases) {
  const ProviderHandle key = GenerateTokenKey(AT_SIGNATURE);
  std::uint32_t length = 0;
  ASSERT_TRUE(Vel_CPExportKey(Provider(), key, 0, PUBLICKEYBLOB, 0, nullptr, &length));
  // An 8-byte BLOBHEADER, a 12-byte RSAPUBKEY and the 128-byte modulus of a 1024-bit key make 148.
  EXPECT_EQ(length, 148u);
  Bytes blob(148);
  ASSERT_TRUE(Vel_CPExportKey(Provider(), key, 0, PUBLICKEYBLOB, 0, blob.data(), &length));
  EXPECT_EQ(length, 148u);
  // Little-endian fields: type 6 and version 2, algorithm 0x2400 (CALG_RSA_SIGN), the magic RSA1,
  // 0x400 = 1024 bits and the exponent 0x10001 = 65537. The modulus that follows differs for each
  // generated key and is not compared.
  const Bytes header = {6, 2, 0, 0, 0x00, 0x24, 0, 0, 'R', 'S', 'A', '1', 0, 4, 0, 0, 1, 0, 1, 0};
  EXPECT_TRUE(std::equal(header.begin(), header.end(), blob.begin()));
  length = 100;
  // A short buffer fails the call but still raises length from 100 to the needed 148, so a caller
  // can allocate and try again.
  EXPECT_FALSE(Vel_CPExportKey(Provider(), key, 0, PUBLICKEYBLOB, 0, blob.data(), &length));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_MORE_DATA));
  EXPECT_EQ(length, 148u);
  // The judge takes the blob as the key it is.
  EXPECT_NE(JudgeImport(blob), 0u);
  EXPECT_FALSE(Vel_CPExportKey(Provider(), key, 0, PRIVATEKEYBLOB, 0, nullptr, &length));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_BAD_TYPE));
}

TEST_F(ImportExportTest, PublicKeyImportJoinsTheListOfItsAlgorithm) {
  Bytes blob = JudgeKeyBlob(AT_SIGNATURE, PUBLICKEYBLOB);
  SetU32(&blob, 16, 3);  // the key's own exponent goes out with it
  ProviderHandle key = 0;
  ASSERT_EQ(Import(blob, 0, &key), 0u);
  EXPECT_EQ(CountRegistries().signatureKeys, 1);
  EXPECT_EQ(CountRegistries().exchangeKeys, 0);
  // Comparing the whole blob shows that the patched exponent 3 survived the import and was not
  // replaced by the usual 65537.
  EXPECT_EQ(ExportPublicKey(key), blob);
  EXPECT_TRUE(Vel_CPDestroyKey(Provider(), key));

  Bytes other = JudgeKeyBlob(AT_KEYEXCHANGE, PUBLICKEYBLOB);
  SetU32(&other, 4, CALG_RSA_KEYX);
  ASSERT_EQ(Import(other, 0, &key), 0u);
  EXPECT_EQ(CountRegistries().exchangeKeys, 1);
  // The software provider's refusal of an RSA key of another algorithm is passed on.
  SetU32(&other, 4, CALG_RC4);
  EXPECT_EQ(Import(other, 0, &key), static_cast<std::uint32_t>(NTE_BAD_DATA));
  // The refused import must not leave a key behind outside the signature and exchange lists.
  EXPECT_EQ(CountRegistries().unlistedKeys, 0);
}

TEST_F(ImportExportTest, MalformedBlobsAreRefused) {
  const Bytes good = JudgeKeyBlob(AT_SIGNATURE, PUBLICKEYBLOB);
  Bytes version = good, type = good;
  version[1] = 3;
  type[0] = 9;
  // Every case but the first spoils the blob and keeps the flags at 0. The cut blobs sit on two
  // limits: 147 bytes is one short of the full 148, and 7 is one short of the 8-byte header.
  const struct {
    Bytes blob;
    std::uint32_t flags, error;
  } cases[] = {
      {good, CRYPT_USER_PROTECTED, static_cast<std::uint32_t>(NTE_BAD_FLAGS)},
      {version, 0, static_cast<std::uint32_t>(NTE_BAD_VER)},
      {type, 0, static_cast<std::uint32_t>(NTE_BAD_TYPE)},
      {Bytes(good.begin(), good.begin() + 147), 0, static_cast<std::uint32_t>(NTE_BAD_DATA)},
      {Bytes(good.begin(), good.begin() + 7), 0, static_cast<std::uint32_t>(NTE_BAD_DATA)},
  };
  for (const auto& c : cases) {
    ProviderHandle key = 0;
    EXPECT_EQ(Import(c.blob, 0, &key, c.flags), c.error) << c.blob.size();
    EXPECT_EQ(key, 0u);
  }
  ProviderHandle key = 0;
  // CRYPT_USER_PROTECTED, refused alone in the first case, is accepted together with
  // CRYPT_EXPORTABLE.
  EXPECT_EQ(Import(good, 0, &key, CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED), 0u);
}

TEST_F(ImportExportTest, PrivateKeyBlobIsWrittenIntoTheExchangeFiles) {
  HCRYPTKEY judgeKey = 0;
  // The upper 16 bits of the flags carry the key length, here 1024. Without CRYPT_EXPORTABLE the
  // judge would not hand out the private key blob below.
  ASSERT_TRUE(CryptGenKey(Judge(), AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &judgeKey));
  DWORD length = 0;
  CryptExportKey(judgeKey, 0, PRIVATEKEYBLOB, 0, nullptr, &length);
  Bytes blob(length);
  ASSERT_TRUE(CryptExportKey(judgeKey, 0, PRIVATEKEYBLOB, 0, blob.data(), &length));
  QueuePin();
  ProviderHandle key = 0;
  ASSERT_EQ(Import(blob, 0, &key), 0u);
  EXPECT_EQ(CountRegistries().exchangeKeys, 1);

  // The token decrypts what the judge encrypts for its key.
  const char message[] = "exchange key on the token";
  // 128 bytes is one RSA block of a 1024-bit key. The 25-byte message is encrypted in place and
  // grows to fill the buffer, so no resize is needed before decrypting.
  Bytes data(128, 0);
  std::memcpy(data.data(), message, sizeof message - 1);
  DWORD dataLength = sizeof message - 1;
  ASSERT_TRUE(CryptEncrypt(judgeKey, 0, TRUE, 0, data.data(), &dataLength, 128));
  CryptDestroyKey(judgeKey);
  QueuePin();
  EXPECT_EQ(DecryptWith(key, data), Bytes(message, message + sizeof message - 1));
  // The pair is the container's exchange pair now.
  ProviderHandle user = 0;
  ASSERT_TRUE(Vel_CPGetUserKey(Provider(), AT_KEYEXCHANGE, &user));
  // The two handles are compared through their exported public keys, since handle values say
  // nothing about the key behind them.
  EXPECT_EQ(ExportPublicKey(user), ExportPublicKey(key));
}

TEST_F(ImportExportTest, PrivateKeyBlobsRefusedBeforeTheToken) {
  const Bytes good = JudgeKeyBlob(AT_SIGNATURE, PRIVATEKEYBLOB);
  Bytes exponent3 = good, otherAlgorithm = good, rsa1 = good;
  SetU32(&exponent3, 16, 3);
  SetU32(&otherAlgorithm, 4, CALG_RC4);
  // This value is RSA1, the magic of a public blob, where a private key blob carries RSA2.
  SetU32(&rsa1, 8, 0x31415352);
  const struct {
    Bytes blob;
    std::uint32_t error;
  } cases[] = {
      {exponent3, static_cast<std::uint32_t>(NTE_BAD_TYPE)},
      {rsa1, static_cast<std::uint32_t>(NTE_BAD_TYPE)},
      {otherAlgorithm, static_cast<std::uint32_t>(NTE_BAD_ALGID)},
      {Bytes(good.begin(), good.begin() + 200), static_cast<std::uint32_t>(NTE_BAD_DATA)},
  };
  for (const auto& c : cases) {
    // Clearing per case keeps the trace check below to the instructions of this one import.
    ClearTrace();
    ProviderHandle key = 0;
    EXPECT_EQ(Import(c.blob, 0, &key), c.error);
    EXPECT_TRUE(OnlyPresenceChecksSent());
  }
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
  EXPECT_EQ(CountRegistries().signatureKeys, 0);
}

// What an envelope of the system's software provider carries: a session key
// wrapped for the token's exchange key, then the content under it. The
// exportable flag of the import is the caller's.
TEST_F(ImportExportTest, SimpleBlobOfTheSoftwareProviderImportsAsASessionKey) {
  const ProviderHandle exchange = GenerateTokenKey(AT_KEYEXCHANGE);
  const HCRYPTKEY tokenPublic = JudgeImport(ExportPublicKey(exchange));
  ASSERT_NE(tokenPublic, 0u);
  for (ALG_ID algorithm : {CALG_3DES, CALG_AES_128, CALG_AES_256}) {
    SCOPED_TRACE(algorithm);
    HCRYPTKEY session = 0;
    ASSERT_TRUE(CryptGenKey(Judge(), algorithm, CRYPT_EXPORTABLE, &session));
    DWORD length = 0;
    CryptExportKey(session, tokenPublic, SIMPLEBLOB, 0, nullptr, &length);
    Bytes blob(length);
    ASSERT_TRUE(CryptExportKey(session, tokenPublic, SIMPLEBLOB, 0, blob.data(), &length));
    // An 8-byte header, a 4-byte algorithm identifier and one 128-byte RSA block make 140,
    // whatever the size of the session key inside.
    ASSERT_EQ(blob.size(), 140u);
    const char message[] = "sent by the judge";
    // Leaves room for padding: the 17-byte message becomes 24 bytes under 3DES and 32 under AES.
    // The later resize keeps just the ciphertext.
    Bytes data(64, 0);
    std::memcpy(data.data(), message, sizeof message - 1);
    DWORD dataLength = sizeof message - 1;
    ASSERT_TRUE(CryptEncrypt(session, 0, TRUE, 0, data.data(), &dataLength, 64));
    data.resize(dataLength);
    CryptDestroyKey(session);

    for (std::uint32_t flags : {0u, static_cast<std::uint32_t>(CRYPT_EXPORTABLE)}) {
      QueuePin();
      ProviderHandle imported = 0;
      ASSERT_EQ(Import(blob, exchange, &imported, flags), 0u) << std::hex << LastError();
      EXPECT_EQ(DecryptWith(imported, data), Bytes(message, message + sizeof message - 1));
      Bytes exported(256);
      std::uint32_t exportedLength = 256;
      const bool out = Vel_CPExportKey(Provider(), imported, exchange, SIMPLEBLOB, 0,
                                       exported.data(), &exportedLength) != 0;
      // The import flag alone decides whether the key may be wrapped again, as the blob and the
      // wrapping key are the same in both rounds.
      EXPECT_EQ(out, flags == CRYPT_EXPORTABLE);
      if (!out) {
        EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_BAD_KEY_STATE));
      }
      EXPECT_TRUE(Vel_CPDestroyKey(Provider(), imported));
    }
    // A longer blob than one block of the key is refused, not read past.
    Bytes longer = blob;
    // Makes 141 bytes, one more than the header fields and the RSA block account for.
    longer.push_back(0);
    ProviderHandle refused = 0;
    EXPECT_EQ(Import(longer, exchange, &refused), static_cast<std::uint32_t>(NTE_BAD_DATA));
  }
  // Freed after the loop because every round wraps its session key with this handle.
  CryptDestroyKey(tokenPublic);
}

// A session key wrapped with OAEP is unwrapped as OAEP when the import says so.
TEST_F(ImportExportTest, SimpleBlobWrappedWithOaepImportsWithItsFlag) {
  const ProviderHandle exchange = GenerateTokenKey(AT_KEYEXCHANGE);
  const HCRYPTKEY tokenPublic = JudgeImport(ExportPublicKey(exchange));
  HCRYPTKEY session = 0;
  ASSERT_TRUE(CryptGenKey(Judge(), CALG_AES_128, CRYPT_EXPORTABLE, &session));
  DWORD length = 0;
  CryptExportKey(session, tokenPublic, SIMPLEBLOB, CRYPT_OAEP, nullptr, &length);
  Bytes blob(length);
  ASSERT_TRUE(CryptExportKey(session, tokenPublic, SIMPLEBLOB, CRYPT_OAEP, blob.data(), &length));
  const char message[] = "under an OAEP-wrapped key";
  Bytes data(64, 0);
  std::memcpy(data.data(), message, sizeof message - 1);
  DWORD dataLength = sizeof message - 1;
  ASSERT_TRUE(CryptEncrypt(session, 0, TRUE, 0, data.data(), &dataLength, 64));
  data.resize(dataLength);
  CryptDestroyKey(session);
  CryptDestroyKey(tokenPublic);

  QueuePin();
  ProviderHandle imported = 0;
  ASSERT_EQ(Import(blob, exchange, &imported, CRYPT_OAEP), 0u) << std::hex << LastError();
  EXPECT_EQ(DecryptWith(imported, data), Bytes(message, message + sizeof message - 1));
  QueuePin();
  // The same blob without CRYPT_OAEP is unwrapped as PKCS #1 v1.5, whose padding check fails. The
  // PIN is queued again so that the error does not stem from a missing PIN answer.
  EXPECT_EQ(Import(blob, exchange, &imported), static_cast<std::uint32_t>(NTE_BAD_KEY))
      << "no PKCS #1 v1.5 block";
}

TEST_F(ImportExportTest, SimpleBlobRoundTripAndItsKeyChecks) {
  const ProviderHandle exchange = GenerateTokenKey(AT_KEYEXCHANGE);
  ProviderHandle session = 0;
  ASSERT_TRUE(Vel_CPGenKey(Provider(), CALG_AES_192, CRYPT_EXPORTABLE, &session));
  std::uint32_t length = 0;
  ASSERT_TRUE(Vel_CPExportKey(Provider(), session, exchange, SIMPLEBLOB, 0, nullptr, &length));
  Bytes blob(length);
  ASSERT_TRUE(Vel_CPExportKey(Provider(), session, exchange, SIMPLEBLOB, 0, blob.data(), &length));
  QueuePin();
  ProviderHandle back = 0;
  ASSERT_EQ(Import(blob, exchange, &back), 0u);
  // Both keys encrypt alike: the same key came back.
  const auto encrypt = [&](ProviderHandle key) {
    // Sixteen bytes fill an AES block exactly, so the final call adds a whole block of padding and
    // size goes from 16 to 32, the full buffer.
    Bytes data(32, 0x5A);
    std::uint32_t size = 16;
    EXPECT_TRUE(Vel_CPEncrypt(Provider(), key, 0, TRUE, 0, data.data(), &size, 32));
    data.resize(size);
    return data;
  };
  EXPECT_EQ(encrypt(back), encrypt(session));

  // A session key has no public half to give.
  EXPECT_FALSE(Vel_CPExportKey(Provider(), session, 0, PUBLICKEYBLOB, 0, nullptr, &length));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_BAD_KEY));
  // In turn: no wrapping key given, a key pair offered as the key to wrap, and a session key
  // offered as the wrapping key.
  const struct {
    ProviderHandle key, exchangeKey;
    std::uint32_t error;
  } exports[] = {{session, 0, static_cast<std::uint32_t>(NTE_NO_KEY)},
                 {exchange, exchange, static_cast<std::uint32_t>(NTE_BAD_KEY)},
                 {session, session, static_cast<std::uint32_t>(NTE_BAD_KEY)}};
  for (const auto& e : exports) {
    EXPECT_FALSE(
        Vel_CPExportKey(Provider(), e.key, e.exchangeKey, SIMPLEBLOB, 0, nullptr, &length));
    EXPECT_EQ(LastError(), e.error);
  }
  // Without an import key, or with a session key, nothing reaches the token.
  ClearTrace();
  // Generating the exchange key and unwrapping the blob may have left prompts, which would spoil
  // the check that the refusals ask for no PIN.
  host::Ui().pinPrompts.clear();
  ProviderHandle refused = 0;
  EXPECT_EQ(Import(blob, 0, &refused), static_cast<std::uint32_t>(NTE_NO_KEY));
  EXPECT_EQ(Import(blob, session, &refused), static_cast<std::uint32_t>(NTE_BAD_KEY));
  EXPECT_TRUE(OnlyPresenceChecksSent());
  EXPECT_TRUE(host::Ui().pinPrompts.empty());

  const Acquired other = Acquire(nullptr, 0);
  ASSERT_TRUE(other.ok);
  // The exchange key belongs to the fixture's context, so the second context may not use it even
  // though the handle is live.
  EXPECT_FALSE(Vel_CPImportKey(other.handle, blob.data(), static_cast<std::uint32_t>(blob.size()),
                               exchange, 0, &refused));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
}
}  // namespace
}  // namespace vel::test
