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
}  // namespace
}  // namespace vel::test
