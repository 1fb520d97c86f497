// Chunked file reads and writes: the commands sent, the fixed-key session of
// authenticated writes, and the refusal of lengths out of bounds.
#include "token/files.h"

#include "card/status.h"
#include "tests/host/token/token_test.h"

namespace vel::test {
namespace {
class FilesTest : public TokenTest {
 protected:
  // (P1 P2, length byte) of every READ or UPDATE BINARY sent.
  std::vector<std::pair<int, int>> Transfers(std::uint8_t ins) {
    std::vector<std::pair<int, int>> transfers;
    // A command under five bytes has no length byte and is left out. P1 and P2 join to one offset:
    // 0x00 and 0x80 give 128.
    for (const Bytes& apdu : SentApdus())
      if (apdu.size() >= 5 && apdu[1] == ins)
        transfers.push_back({apdu[2] << 8 | apdu[3], apdu[4]});
    return transfers;
  }
};

TEST_F(FilesTest, ReadGoesIn128BytePiecesFromTheOffset) {
  const Bytes directory = File(kContainerFileId);
  Bytes read(300);
  // 300 bytes from offset 100 split into 128 + 128 + 44, at offsets 100, 228 (100 + 128) and 356
  // (228 + 128).
  ASSERT_EQ(TokenReadFile(handle_, kPathContainers, sizeof kPathContainers, 100, read.data(), 300),
            kSwSuccess);
  EXPECT_EQ(read, Bytes(directory.begin() + 100, directory.begin() + 400));
  EXPECT_EQ(Transfers(0xB0), (std::vector<std::pair<int, int>>{{100, 128}, {228, 128}, {356, 44}}));
}

TEST_F(FilesTest, AuthenticatedWriteTakesAFreshChallengeForEveryPiece) {
  Bytes data(200);
  // The values run from 1 to 200 without a repeat or a zero, so a piece written at the wrong
  // offset cannot pass for the right one.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_EQ(
      TokenWriteFileAuth(handle_, kPathContainers, sizeof kPathContainers, 0, data.data(), 200),
      kSwSuccess);
  const Bytes directory = File(kContainerFileId);
  EXPECT_EQ(Bytes(directory.begin(), directory.begin() + 200), data);

  const std::vector<Bytes> apdus = SentApdus();
  // 200 bytes make two pieces, 128 at offset 0 and 72 at offset 0x80. Of the three challenges
  // (0x84), the first follows the session start and the other two each come directly before a
  // write. Only the four header bytes are compared.
  const std::vector<Bytes> expected = {
      {0x00, 0xA4, 0x00, 0x00}, {0x00, 0xA4, 0x08, 0x00}, {0x00, 0x22, 0xF1, 0x05},
      {0x00, 0x22, 0xF1, 0x00}, {0x00, 0x84, 0x00, 0x00}, {0x00, 0x84, 0x00, 0x00},
      {0x0C, 0xD6, 0x00, 0x00}, {0x00, 0x84, 0x00, 0x00}, {0x0C, 0xD6, 0x00, 0x80},
  };
  // The loop below indexes apdus up to expected.size(), so a different count has to end the test
  // here.
  ASSERT_EQ(apdus.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(StartsWith(apdus[i], expected[i])) << "command " << i;
}

TEST_F(FilesTest, PlainWriteWithoutSessionSendsNoChallenge) {
  const Bytes data = {1, 2, 3, 4};
  // Four bytes at offset 12 end exactly at the last byte of the 16-byte file. The null session
  // makes this a plain write.
  ASSERT_EQ(TokenWriteFile(handle_, kPathFlags, sizeof kPathFlags, 12, data.data(), 4, nullptr),
            kSwSuccess);
  const Bytes flags = File(kFlagsFileId);
  EXPECT_EQ(Bytes(flags.begin() + 12, flags.begin() + 16), data);
  EXPECT_EQ(Transfers(0xD6), (std::vector<std::pair<int, int>>{{12, 4}}));
  for (const Bytes& apdu : SentApdus()) EXPECT_NE(apdu[1], 0x84);
}

TEST_F(FilesTest, LengthsOutOfBoundsAreRefusedBeforeAnythingIsSent) {
  Bytes buffer(256);
  // Each case breaks one rule and keeps the others: a negative count, a negative offset, an end
  // beyond 0x7FFF (0x7FF0 + 0x20 = 0x8010), and a null buffer with an otherwise valid range.
  const struct {
    int offset;
    int count;
    bool buffer;
  } cases[] = {{0, -1, true}, {-1, 4, true}, {0x7FF0, 0x20, true}, {0, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    SCOPED_TRACE(c.count);
    std::uint8_t* data = c.buffer ? buffer.data() : nullptr;
    EXPECT_EQ(TokenReadFile(handle_, kPathFlags, 4, c.offset, data, c.count), kCardRefused);
    EXPECT_EQ(TokenWriteFile(handle_, kPathFlags, 4, c.offset, data, c.count, nullptr),
              kCardRefused);
    EXPECT_EQ(TokenWriteFileAuth(handle_, kPathFlags, 4, c.offset, data, c.count), kCardRefused);
  }
  // Checked once for all twelve calls, three for each of the four cases; a single command from any
  // of them would show here.
  EXPECT_TRUE(SentApdus().empty());
}

TEST_F(FilesTest, ProtectedReadWithoutSessionFailsAfterTheSelection) {
  std::uint8_t byte = 0;
  // The null session is noticed only after the file has been selected, so commands are sent, but
  // no READ BINARY among them.
  EXPECT_EQ(TokenReadFileSm(handle_, kPathPinCheck, sizeof kPathPinCheck, 0, &byte, 1, nullptr),
            kCardRefused);
  EXPECT_EQ(Transfers(0xB0).size(), 0u);
  EXPECT_FALSE(SentApdus().empty());
}

TEST_F(FilesTest, FailingSelectionOrPieceReturnsItsStatus) {
  // No file on the token has this path, so the selection itself fails and its status comes back
  // unchanged.
  const std::uint8_t missing[] = {0x15, 0x01, 0x0E, 0xEE};
  Bytes read(16);
  EXPECT_EQ(TokenReadFile(handle_, missing, sizeof missing, 0, read.data(), 16), kSwFileNotFound);
  // The flags file holds 16 bytes: the token's end-of-file status is passed on, not success.
  Bytes longer(200);
  // The 200 bytes would need two pieces, but the first already asks for 128 of 16 bytes. Its
  // status ends the read, which is why just one transfer is counted below.
  const int status = TokenReadFile(handle_, kPathFlags, sizeof kPathFlags, 0, longer.data(), 200);
  EXPECT_NE(status, kSwSuccess);
  EXPECT_GT(status, 0);
  EXPECT_EQ(Transfers(0xB0).size(), 1u);
}
}  // namespace
}  // namespace vel::test
