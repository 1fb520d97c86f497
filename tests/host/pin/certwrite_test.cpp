// Certificate writing in chunks and container deletion against a simulated token.
#include "tests/host/pin/pin_fixture.h"
#include "token/certwrite.h"
#include "token/keyops.h"

namespace vel::test {
namespace {
class CertWriteTest : public PinTokenTest {};

Bytes Certificate(int size) {
  Bytes der(static_cast<std::size_t>(size));
  der[0] = 0x30;
  der[1] = 0x82;
  der[2] = static_cast<std::uint8_t>((size - 4) >> 8);
  der[3] = static_cast<std::uint8_t>(size - 4);
  for (int i = 4; i < size; ++i) der[i] = static_cast<std::uint8_t>(i * 7);
  return der;
}

// Chunks of 128 bytes, the one with the header last; over an older
// certificate its header is struck out first. Offsets are P1 P2.
TEST_F(CertWriteTest, CertificatesAreWrittenInChunksOf128WithTheHeaderLast) {
  const ContainerRecord record = CreateContainer("cert");
  const Bytes der = Certificate(1200);  // 30 82 04 AC
  Bytes newer = der;
  newer[100] ^= 0xFF;
  std::vector<std::pair<int, int>> tail;  // offset, length
  for (int offset = 128; offset < 1152; offset += 128) tail.push_back({offset, 128});
  tail.push_back({1152, 48});
  struct Case {
    const Bytes* der;
    std::vector<std::pair<int, int>> chunks;
  };
  std::vector<Case> cases = {{&der, tail}, {&newer, {{0, 1}}}};
  cases[0].chunks.push_back({0, 128});
  cases[1].chunks.insert(cases[1].chunks.end(), cases[0].chunks.begin(), cases[0].chunks.end());
  QueuePins({kUserPin});
  for (const Case& c : cases) {
    Service().ClearTrace();
    ASSERT_EQ(Vel_TokenWrtCert(handle_, record.SignCert.Path, record.SignCert.Length,
                               c.der->data()),
              0);
    std::vector<std::pair<int, int>> chunks;
    for (const Bytes& command : CommandsWithIns(0xD6)) {
      EXPECT_EQ(command[0], 0x00);  // plain
      chunks.push_back({command[2] * 256 + command[3], command[4]});
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(File(FileIdOf(record.SignCert)), *c.der);
  }
  EXPECT_EQ(host::Ui().pinPrompts.size(), 1u);  // for the creation only
}

TEST_F(CertWriteTest, ACancelledPinFailsTheFirstWriteAndLeavesNoFile) {
  const ContainerRecord record = CreateContainer("cancel");
  const Bytes der = Certificate(300);
  EXPECT_EQ(Vel_TokenWrtCert(handle_, record.SignCert.Path, record.SignCert.Length, der.data()),
            -1);
  EXPECT_FALSE(File(FileIdOf(record.SignCert)).has_value());
}

TEST_F(CertWriteTest, DeletingAContainerWithoutFilesClearsOnlyItsName) {
  CreateContainer("first");
  CreateContainer("empty");
  const Bytes before = *File(0x1101);
  Service().ClearTrace();
  EXPECT_EQ(TokenDeleteCon(handle_, "empty"), 0);
  EXPECT_TRUE(CommandsWithIns(0xE4).empty());
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
  Bytes expected = before;
  std::fill(expected.begin() + 128 + 64, expected.begin() + 256, 0);
  EXPECT_EQ(*File(0x1101), expected);
  EXPECT_EQ(TokenDeleteCon(handle_, "empty"), 2);
}

TEST_F(CertWriteTest, DeletingAContainerRemovesItsFilesThenItsName) {
  const ContainerRecord record = CreateContainer("full");
  ASSERT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  ASSERT_EQ(TokenGenKeyPair(handle_, record.SignPublic.Path, 6, record.SignPrivate.Path, 6,
                            record.SignKeyNumber),
            0);
  const Bytes der = Certificate(200);
  ASSERT_EQ(Vel_TokenWrtCert(handle_, record.SignCert.Path, 6, der.data()), 0);
  Service().ClearTrace();
  EXPECT_EQ(TokenDeleteCon(handle_, "full"), 0);
  EXPECT_EQ(CommandsWithIns(0xE4).size(), 3u);
  for (const ContainerPath* path : {&record.SignCert, &record.SignPublic, &record.SignPrivate})
    EXPECT_FALSE(File(FileIdOf(*path)).has_value());
  ContainerRecord found{};
  EXPECT_EQ(Vel_TokenFindCon(handle_, "full", &found), 2);
}
// Only a missing file (6A82) is skipped: any other answer to a key file's
// SELECT fails the deletion and keeps the name, so the next container in the
// slot never inherits the old key pair.
TEST_F(CertWriteTest, AFailedSelectDuringDeletionKeepsTheNameAndTheKey) {
  const ContainerRecord record = CreateContainer("kept");
  ASSERT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  ASSERT_EQ(TokenGenKeyPair(handle_, record.SignPublic.Path, 6, record.SignPrivate.Path, 6,
                            record.SignKeyNumber),
            0);
  const auto privateKey = File(FileIdOf(record.SignPrivate));
  const Bytes select = {0x00, 0xA4, 0x02, 0x0C, 0x02, record.SignPrivate.Path[4],
                        record.SignPrivate.Path[5]};
  Transport().SetResponseFilter([&](const Bytes& command, Bytes& response) {
    if (command == select) response = {0x6F, 0x00};
  });
  EXPECT_EQ(TokenDeleteCon(handle_, "kept"), -1);
  Transport().SetResponseFilter(nullptr);
  EXPECT_EQ(File(FileIdOf(record.SignPrivate)), privateKey);
  EXPECT_TRUE(File(FileIdOf(record.SignPublic)).has_value());
  ContainerRecord found{};
  EXPECT_EQ(Vel_TokenFindCon(handle_, "kept", &found), 0);
}

// A header that gives no size is refused before anything is written: the old
// certificate stays whole.
TEST_F(CertWriteTest, ACertificateWithoutAUsableSizeIsRefusedAndTheOldOneKept) {
  const ContainerRecord record = CreateContainer("old");
  const Bytes der = Certificate(200);
  QueuePins({kUserPin});
  ASSERT_EQ(Vel_TokenWrtCert(handle_, record.SignCert.Path, 6, der.data()), 0);
  const Bytes headers[] = {
      {0x30, 0x3E, 0x00, 0x00},  // short form
      {0x30, 0x83, 0x00, 0x10},  // a long form not read here
      {0x31, 0x82, 0x00, 0x10},  // not a sequence
  };
  for (const Bytes& header : headers) {
    SCOPED_TRACE(static_cast<int>(header[1]));
    Bytes bad = Certificate(200);
    std::copy(header.begin(), header.end(), bad.begin());
    Service().ClearTrace();
    EXPECT_EQ(Vel_TokenWrtCert(handle_, record.SignCert.Path, 6, bad.data()), -1);
    EXPECT_TRUE(CommandsWithIns(0xD6).empty());
    EXPECT_EQ(File(FileIdOf(record.SignCert)), der);
  }
}
}  // namespace
}  // namespace vel::test
