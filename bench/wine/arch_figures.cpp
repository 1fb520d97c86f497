// bench_arch: the figures by which the 64-bit module is compared with the
// 32-bit one in one run. scripts/bench.sh starts the program of each build in
// turn, in the 64-bit prefix, on one token served by one (32-bit) device
// service, with both modules registered and the key set's signature key made;
// each measures the module beside it.
//   bench_arch.exe CALLS    prints "roundtrip_us MEDIAN" and "signature_us MEDIAN"
// The round trip is Vel_APDUDev with GET CHALLENGE; the signature is a
// batch signer's loop through advapi32 (PIN given to a silent context, SHA-1
// hash, CryptSignHash).
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/wine/measure.h"
#include "bench/wine/module_exports.h"

namespace {
constexpr char kProvider[] = "Quen Cryptographic Service Provider v2.0.0";
constexpr std::uint8_t kChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
constexpr int kWarmUp = 3;

bool RoundTrips(int calls, double* median) {
  const bench::Module module = bench::LoadModule();
  if (module.handle == nullptr) return false;
  const auto handle = bench::OpenFirstToken(module);
  if (!handle) return false;
  std::vector<double> times;
  for (int i = 0; i < calls + kWarmUp; ++i) {
    std::uint8_t reply[300];
    int length = 0;
    bool answered = false;
    const double us = bench::TimeOne([&] {
      answered = module.apdu(*handle, kChallenge, sizeof kChallenge, reply, &length) == 0;
    });
    if (!answered) return false;
    if (i >= kWarmUp) times.push_back(us);
  }
  module.close(*handle);
  *median = bench::Median(times);
  return true;
}

bool SignOnce(HCRYPTPROV provider) {
  static const char kData[] = "a batch signer's document";
  HCRYPTHASH hash = 0;
  BYTE signature[128];
  DWORD length = sizeof signature;
  const bool done =
      CryptSetProvParam(provider, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(bench::kUserPin),
                        0) &&
      CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) &&
      CryptHashData(hash, reinterpret_cast<const BYTE*>(kData), sizeof kData - 1, 0) &&
      CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length);
  if (hash != 0) CryptDestroyHash(hash);
  return done;
}

bool Signatures(int calls, double* median) {
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextA(&provider, nullptr, kProvider, PROV_RSA_FULL, CRYPT_SILENT))
    return false;
  std::vector<double> times;
  bool done = true;
  for (int i = 0; done && i < calls + kWarmUp; ++i) {
    const double us = bench::TimeOne([&] { done = SignOnce(provider); });
    if (i >= kWarmUp) times.push_back(us);
  }
  CryptReleaseContext(provider, 0);
  if (done) *median = bench::Median(times);
  return done;
}
}  // namespace

int main(int argc, char** argv) {
  const int calls = argc == 2 ? std::atoi(argv[1]) : 0;
  if (calls < 1) {
    std::fprintf(stderr, "usage: bench_arch.exe CALLS\n");
    return 2;
  }
  double roundTrip = 0, signature = 0;
  if (!RoundTrips(calls, &roundTrip) || !Signatures(calls / 5 + 1, &signature)) {
    std::fprintf(stderr, "bench_arch (%u-bit): a figure failed (0x%08lX)\n",
                 static_cast<unsigned>(8 * sizeof(void*)),
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::printf("roundtrip_us %.1f\nsignature_us %.1f\n", roundTrip, signature);
  return 0;
}
