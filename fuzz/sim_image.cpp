// The simulated token's image loader: the input is an image whose checksum
// the harness completes (so that the fuzzer reaches what lies behind it;
// the first input byte chooses whether it does), loaded as the device
// service loads it. A token that loads must answer commands, save, and load
// again to the same serial.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/common/fuzz_input.h"
#include "fuzz/common/scratch.h"
#include "sim/token/sim_token.h"

namespace {
using velfuzz::Bytes;

std::uint32_t Crc32(const Bytes& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What the module asks of a token first: the tree, the directory, the flags.
void Exercise(sim::SimToken& token) {
  static const Bytes kCommands[] = {
      {0x00, 0xA4, 0x00, 0x00, 0x00},
      {0x00, 0xA4, 0x08, 0x00, 0x04, 0x15, 0x01, 0x11, 0x01},
      {0x00, 0xB0, 0x00, 0x00, 0x80},
      {0x00, 0xB0, 0x03, 0x80, 0x80},
      {0x00, 0xA4, 0x08, 0x00, 0x04, 0x15, 0x01, 0x1F, 0x01},
      {0x00, 0xB0, 0x00, 0x00, 0x08},
      {0x00, 0xD6, 0x00, 0x08, 0x08, 1, 0, 0, 0, 0, 0, 0, 0},
      {0x00, 0x20, 0x00, 0x01, 0x00},
      {0x00, 0x20, 0x00, 0x02, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'},
      {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x02, 0x01},
      {0x00, 0xB0, 0x00, 0x00, 0x00},
      {0x00, 0x84, 0x00, 0x00, 0x08},
      {0x80, 0x30, 0x00, 0x03, 0x11},
  };
  for (const Bytes& command : kCommands) token.Transmit(command.data(), command.size());
  token.Reset();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velfuzz::FuzzInput input(data, size);
  const bool completeChecksum = (input.Byte() & 1) == 0;
  Bytes image = input.Rest();
  if (completeChecksum) {
    const std::uint32_t crc = Crc32(image);
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  }
  const std::string path = velfuzz::ScratchDirectory() + "/token.img";
  WriteFile(path, image);
  std::optional<sim::SimToken> token = sim::SimToken::LoadImage(path);
  if (!token) return 0;
  const std::string serial = token->SerialHex();
  Exercise(*token);
  if (!token->SaveImage(path)) {
    std::fprintf(stderr, "a loaded token cannot be saved\n");
    std::abort();
  }
  const std::optional<sim::SimToken> again = sim::SimToken::LoadImage(path);
  if (!again || again->SerialHex() != serial) {
    std::fprintf(stderr, "a saved token does not load again\n");
    std::abort();
  }
  return 0;
}
