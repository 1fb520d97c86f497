// Cal3DES mode 3 on 136 bytes and CAPDUtoSM of a 128-byte command, each beside
// the same work on OpenSSL's EVP interface with the keys set up per call.
// Before any timing the two sides must produce the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "bench/native/evp_reference.h"
#include "card/des.h"
#include "card/sm.h"
#include "card/status.h"

namespace {
constexpr int kCipherLength = 136;  // a 128-byte record padded to whole blocks
constexpr int kCommandData = 128;

std::uint8_t g_key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
std::uint8_t g_iv[8] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};

void FillPattern(std::uint8_t* bytes, int n) {
  for (int i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
}

// UPDATE BINARY of 128 bytes, as the token layer writes a chunk.
void PlainCommand(std::uint8_t* command) {
  const std::uint8_t header[5] = {0x00, 0xD6, 0x00, 0x00, kCommandData};
  std::memcpy(command, header, sizeof header);
  FillPattern(command + 5, kCommandData);
}

SmSession Session() { return SmSession{0, 1, 0x0C, 3, 1, g_iv, g_key, g_key, 0}; }

void Cal3DesCbc136(benchmark::State& state) {
  std::uint8_t in[kCipherLength];
  std::uint8_t out[kCipherLength];
  FillPattern(in, kCipherLength);
  for (auto _ : state) {
    Cal3DES(in, out, vel::kDesCbcEncrypt, kCipherLength, g_key, g_key + 8, g_iv);
    benchmark::DoNotOptimize(out);
  }
}

void EvpCbc136(benchmark::State& state) {
  std::uint8_t in[kCipherLength];
  std::uint8_t out[kCipherLength];
  FillPattern(in, kCipherLength);
  for (auto _ : state) {
    bench::EvpCbcEncrypt(in, out, kCipherLength, g_key, g_iv);
    benchmark::DoNotOptimize(out);
  }
}

void CapduToSm128(benchmark::State& state) {
  std::uint8_t command[vel::kApduBufferSize];
  std::uint8_t out[vel::kApduBufferSize];
  SmSession session = Session();
  for (auto _ : state) {
    PlainCommand(command);  // the wrapping pads the data in place
    benchmark::DoNotOptimize(CAPDUtoSM(&session, command, 5 + kCommandData, out));
  }
}

void EvpWrap128(benchmark::State& state) {
  std::uint8_t command[vel::kApduBufferSize];
  std::uint8_t out[vel::kApduBufferSize];
  for (auto _ : state) {
    PlainCommand(command);
    benchmark::DoNotOptimize(bench::EvpWrapCommand(command, g_key, g_iv, out));
  }
}

// Both sides of each pair compute the same bytes, else their times say nothing.
bool SidesAgree() {
  std::uint8_t in[kCipherLength];
  std::uint8_t ours[vel::kApduBufferSize];
  std::uint8_t theirs[vel::kApduBufferSize];
  FillPattern(in, kCipherLength);
  Cal3DES(in, ours, vel::kDesCbcEncrypt, kCipherLength, g_key, g_key + 8, g_iv);
  bench::EvpCbcEncrypt(in, theirs, kCipherLength, g_key, g_iv);
  if (std::memcmp(ours, theirs, kCipherLength) != 0) return false;

  std::uint8_t command[vel::kApduBufferSize];
  SmSession session = Session();
  PlainCommand(command);
  const int n = CAPDUtoSM(&session, command, 5 + kCommandData, ours);
  PlainCommand(command);
  return n > 0 && bench::EvpWrapCommand(command, g_key, g_iv, theirs) == n &&
         std::memcmp(ours, theirs, static_cast<std::size_t>(n)) == 0;
}
}  // namespace

BENCHMARK(Cal3DesCbc136);
BENCHMARK(EvpCbc136);
BENCHMARK(CapduToSm128);
BENCHMARK(EvpWrap128);

int main(int argc, char** argv) {
  if (!bench::EvpReady() || !SidesAgree()) {
    std::fprintf(stderr, "primitives_bench: the EVP baseline is missing or computes other bytes\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
