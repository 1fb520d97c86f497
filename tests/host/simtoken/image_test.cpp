// Token images on disk: a saved token comes back whole, a damaged or torn
// image is refused, and an interrupted save leaves the previous image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "card/status.h"
#include "token_driver.h"

namespace simtest {
namespace {
namespace fs = std::filesystem;

// Opens in binary mode so that no byte is translated. A file that cannot be opened yields an empty
// vector instead of an error, so a caller that needs content has to check the size.
Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a shorter image leaves no tail of the longer one written to the same path
// before it.
void WriteAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class SimTokenImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, and that same string holds
    // the folder's real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "simtoken-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    image = folder / "token0.img";
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
  fs::path image;
};

TEST_F(SimTokenImageTest, SavedTokenComesBackWhole) {
  sim::Personalisation personalisation;
  personalisation.serialHex = "0000011234ABCDEF";
  sim::SimToken token = sim::SimToken::Personalise(personalisation);
  token.SetPin(1, "24680");
  token.SetTriesLeft(2, 4);
  // This is a copy: editing it changes nothing in the token until SetFileContent hands it back.
  Bytes flags = *token.FileContent(0x1F01);
  flags[8] = 1;
  ASSERT_TRUE(token.SetFileContent(0x1F01, flags));
  ASSERT_TRUE(token.SaveImage(image.string()));
  // The mask keeps only the group and other bits, so mode 0600 passes and 0640 fails.
  EXPECT_EQ(fs::status(image).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  std::optional<sim::SimToken> loaded = sim::SimToken::LoadImage(image.string());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->SerialHex(), "0000011234ABCDEF");
  EXPECT_EQ(loaded->TriesLeft(2), 4);
  EXPECT_EQ(loaded->FileContent(0x1F01), flags);
  EXPECT_EQ(loaded->FileContent(0x1101), token.FileContent(0x1101));
  // The PIN is checked by use: a VERIFY with the five digits set before the save must succeed on
  // the loaded token.
  TokenDriver driver(*loaded);
  EXPECT_EQ(driver.Send({0x00, 0x20, 0x00, 0x01, 0x05, '2', '4', '6', '8', '0'}).sw,
            vel::kSwSuccess);
}

TEST_F(SimTokenImageTest, DamagedImagesAreRefused) {
  ASSERT_TRUE(sim::SimToken::Personalise({}).SaveImage(image.string()));
  const Bytes good = ReadAll(image);
  // Guards the cuts below, since end() - 1 would be invalid on an empty image.
  ASSERT_GT(good.size(), 64u);
  Bytes flipped = good;
  // Flips a single bit and keeps the length, so a check of the size alone could not catch this
  // case.
  flipped[good.size() / 2] ^= 0x10;
  Bytes badMagic = good;
  badMagic[0] ^= 0x01;
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"truncated by one byte", Bytes(good.begin(), good.end() - 1)},
      {"cut in half", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"one bit flipped", flipped},
      {"wrong magic", badMagic},
      {"empty", {}},
  };
  // Every case goes to the same path, so only the bytes differ between the refusals.
  for (const auto& c : cases) {
    WriteAll(image, c.bytes);
    EXPECT_FALSE(sim::SimToken::LoadImage(image.string())) << c.what;
  }
  EXPECT_FALSE(sim::SimToken::LoadImage((folder / "missing.img").string()));
}

TEST_F(SimTokenImageTest, InterruptedSaveLeavesThePreviousImage) {
  sim::SimToken token = sim::SimToken::Personalise({});
  ASSERT_TRUE(token.SaveImage(image.string()));
  // The PIN changes after the first save and so marks the image: 123456 opens the old one, 999999
  // the newer one.
  token.SetPin(1, "999999");
  // A save cut off by a crash leaves at most a partial temporary file.
  fs::path temporary = image;
  // Appending with += gives token0.img.tmp beside the image, whereas /= would name an entry below
  // it.
  temporary += ".tmp";
  ASSERT_TRUE(token.SaveImage(temporary.string()));
  const Bytes newer = ReadAll(temporary);
  // Keeps the first third of a complete newer image, as if writing had stopped there.
  WriteAll(temporary, Bytes(newer.begin(), newer.begin() + newer.size() / 3));

  std::optional<sim::SimToken> previous = sim::SimToken::LoadImage(image.string());
  ASSERT_TRUE(previous);
  TokenDriver driver(*previous);
  EXPECT_EQ(driver.Send({0x00, 0x20, 0x00, 0x01, 0x06, '1', '2', '3', '4', '5', '6'}).sw,
            vel::kSwSuccess);
  EXPECT_FALSE(sim::SimToken::LoadImage(temporary.string()));

  // The next save replaces the leftover and the image.
  ASSERT_TRUE(token.SaveImage(image.string()));
  // A leftover of the same name must neither block the save nor outlive it.
  EXPECT_FALSE(fs::exists(temporary));
  std::optional<sim::SimToken> current = sim::SimToken::LoadImage(image.string());
  ASSERT_TRUE(current);
  TokenDriver currentDriver(*current);
  EXPECT_EQ(currentDriver.Send({0x00, 0x20, 0x00, 0x01, 0x06, '9', '9', '9', '9', '9', '9'}).sw,
            vel::kSwSuccess);
}
}  // namespace
}  // namespace simtest
