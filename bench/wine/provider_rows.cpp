/*
 * Measures the module as an application reaches it, by provider name through advapi32, beside the
 * work underneath. RunProviderRows sees to the registration and holds one context throughout.
 * Acquire, release and heap are measured in this process; signatures come from children,
 * velbench.exe run again with sign-once and private-once, which lead to SignOnce and
 * PrivateKeyOnce and print one number each. The first failure ends the measuring, and a
 * registration made for the run is removed afterwards.
 */
#include "bench/wine/provider_rows.h"

#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/wine/module_exports.h"
#include "bench/wine/process_rows.h"

namespace bench {
namespace {
// Must stay the same text as the last part of kProviderKey: AcquireModule asks for this name,
// Registered looks for that key.
constexpr char kProvider[] = "Quen Cryptographic Service Provider v2.0.0";
constexpr char kProviderKey[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\P"
    "rovider\\Quen Cryptographic Service Provider "
    "v2.0.0";
// The software container that every context of the module opens first.
constexpr char kSoftwareContainer[] = "Vel_CSP_CONTAINER_SOFT";
constexpr int kCalls = 30;   // acquires and releases per repetition
constexpr int kLive = 40;    // contexts held at once for the heap figure
// Each round starts two children, one for each side of the row, so a repetition costs 16
// processes.
constexpr int kSigners = 8;  // processes per repetition
constexpr char kSigned[] = "velbench";

// A context of the module in the bench's way: silent, so that no PIN dialog
// can ever wait for a user.
HCRYPTPROV AcquireModule() {
  // 0 stands for failure; the callers print GetLastError for the reason.
  HCRYPTPROV provider = 0;
  return CryptAcquireContextA(&provider, nullptr, kProvider, PROV_RSA_FULL, CRYPT_SILENT) ? provider
                                                                                          : 0;
}

// What a context of the module opens in the software provider: its container
// and the exchange key pair in it.
struct SoftwareContext {
  // 0 means not opened in both fields, and ReleaseSoftware relies on it.
  HCRYPTPROV provider = 0;
  HCRYPTKEY exchange = 0;
};

SoftwareContext AcquireSoftware() {
  SoftwareContext context;
  if (CryptAcquireContextA(&context.provider, kSoftwareContainer, MS_STRONG_PROV_A, PROV_RSA_FULL,
                           CRYPT_MACHINE_KEYSET)) {
    // Success is judged by provider alone; where exchange is 0, ReleaseSoftware skips it.
    CryptGetUserKey(context.provider, AT_KEYEXCHANGE, &context.exchange);
  }
  return context;
}

void ReleaseSoftware(const SoftwareContext& context) {
  // The key goes first, because its handle is no longer valid once its context is released.
  if (context.exchange != 0) CryptDestroyKey(context.exchange);
  if (context.provider != 0) CryptReleaseContext(context.provider, 0);
}

// Bytes in use in every heap of the process.
double BusyHeapBytes() {
  HANDLE heaps[256];
  const DWORD count = GetProcessHeaps(ARRAYSIZE(heaps), heaps);
  double total = 0;
  // The count can exceed the array when a process has more than 256 heaps, hence both bounds.
  for (DWORD i = 0; i < count && i < ARRAYSIZE(heaps); ++i) {
    // The lock keeps other threads from changing the heap during the walk. A heap that cannot be
    // locked is left out of the total.
    if (!HeapLock(heaps[i])) continue;
    // HeapWalk starts at the first block only when lpData is null, so each heap needs a freshly
    // zeroed entry.
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      // Free blocks and region entries lack the busy flag. cbData is the block's data without the
      // heap's own overhead.
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) total += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return total;
}

// The heap's growth per live context, with kLive of them held at once.
template <typename Acquire, typename Release>
double HeapPerContext(Acquire acquire, Release release) {
  using Context = decltype(acquire());
  std::vector<Context> live;
  // Reserved before the first reading, so that the vector's buffer is in both readings and cancels
  // out.
  live.reserve(kLive);
  const double before = BusyHeapBytes();
  for (int i = 0; i < kLive; ++i) live.push_back(acquire());
  const double after = BusyHeapBytes();
  for (const Context& context : live) release(context);
  // A growth of 8000 bytes over the 40 contexts gives 200 bytes each.
  return (after - before) / kLive;
}

bool Registered() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProviderKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// False when an acquire fails: its time would be that of a failure.
bool MeasureContexts(int repetitions, std::vector<Row>* rows) {
  Row acquire{"acquire through advapi32, module loaded",
              "the software provider's acquire it includes", "", "us", true};
  Row release{"release through advapi32", "the software provider's release it includes", "", "us",
              true};
  Row heap{"heap per live context", "the software provider's context it includes", "", "bytes"};
  for (int r = 0; r < repetitions; ++r) {
    std::vector<double> acquires, releases, softAcquires, softReleases;
    for (int i = 0; i < kCalls; ++i) {
      HCRYPTPROV provider = 0;
      // The handle leaves the timed lambda by reference, so that the release can be timed as a
      // call of its own.
      acquires.push_back(TimeOne([&] { provider = AcquireModule(); }));
      releases.push_back(TimeOne([&] { CryptReleaseContext(provider, 0); }));
      SoftwareContext software;
      softAcquires.push_back(TimeOne([&] { software = AcquireSoftware(); }));
      softReleases.push_back(TimeOne([&] { ReleaseSoftware(software); }));
      if (provider == 0 || software.provider == 0) {
        std::fprintf(stderr, "velbench: an acquire failed (0x%lx)\n", GetLastError());
        // Rows are pushed only after the last repetition, so a failure here leaves none of the
        // three in the table.
        return false;
      }
    }
    acquire.values.push_back(Median(acquires));
    acquire.baselines.push_back(Median(softAcquires));
    release.values.push_back(Median(releases));
    release.baselines.push_back(Median(softReleases));
    // One reading per repetition is enough, as it is already a mean over kLive contexts.
    heap.values.push_back(
        HeapPerContext(AcquireModule, [](HCRYPTPROV p) { CryptReleaseContext(p, 0); }));
    heap.baselines.push_back(HeapPerContext(AcquireSoftware, ReleaseSoftware));
  }
  for (Row* row : {&acquire, &release, &heap}) rows->push_back(*row);
  return true;
}

// False when a signing process fails.
bool MeasureSignatures(int repetitions, std::vector<Row>* rows) {
  Row sign{"sign through advapi32, PIN cached (first signature of a process)",
           "the token's private-key operation through TokenRsaPrivate, PIN cached", "", "us", true};
  for (int r = 0; r < repetitions; ++r) {
    std::vector<double> signatures, privateKeys;
    for (int i = 0; i < kSigners; ++i) {
      // A new process for every sample, because the row is about the first signature; a loop
      // inside one process would measure later ones.
      signatures.push_back(ChildFigure(L"sign-once"));
      privateKeys.push_back(ChildFigure(L"private-once"));
      // ChildFigure reports failure as -1, which must not get into a median.
      if (signatures.back() < 0 || privateKeys.back() < 0) {
        std::fprintf(stderr, "velbench: a signing process failed\n");
        return false;
      }
    }
    sign.values.push_back(Median(signatures));
    sign.baselines.push_back(Median(privateKeys));
  }
  rows->push_back(sign);
  return true;
}

bool Succeeded(HCRYPTPROV provider, const char* step) {
  if (provider != 0) return true;
  std::fprintf(stderr, "velbench: %s failed (0x%lx)\n", step, GetLastError());
  return false;
}
}  // namespace

bool RunProviderRows(int repetitions, std::vector<Row>* rows) {
  // Remembered before anything changes, so that the end of the run removes only a registration
  // made here.
  const bool wasRegistered = Registered();
  if (!wasRegistered && RunProcess(Program(L"tokentool.exe") + L" register", nullptr) < 0) {
    std::fprintf(stderr, "velbench: tokentool register failed\n");
    return false;
  }
  // Held through the run, so that the module stays loaded between calls.
  const HCRYPTPROV holder = AcquireModule();
  bool done = false;
  if (Succeeded(holder, "the provider's acquire")) {
    // The signing children are not started when the contexts already failed.
    done = MeasureContexts(repetitions, rows) && MeasureSignatures(repetitions, rows);
    CryptReleaseContext(holder, 0);
  }
  // Reached after a failed measurement too, which is why done is returned only below.
  if (!wasRegistered) RunProcess(Program(L"tokentool.exe") + L" unregister", nullptr);
  return done;
}

int SignOnce() {
  const HCRYPTPROV provider = AcquireModule();
  if (!Succeeded(provider, "acquire")) return 1;
  HCRYPTHASH hash = 0;
  // PIN, hash object and data are all in place before the clock starts, which leaves
  // CryptSignHashA as the timed part. The size leaves out the terminator, so the eight characters
  // of kSigned are hashed.
  if (!CryptSetProvParam(provider, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kUserPin), 0) ||
      !CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) ||
      !CryptHashData(hash, reinterpret_cast<const BYTE*>(kSigned), sizeof kSigned - 1, 0)) {
    std::fprintf(stderr, "velbench: PIN or hash failed (0x%lx)\n", GetLastError());
    return 1;
  }
  // 128 bytes are the signature of a 1024-bit RSA key; any other length counts as a failure below.
  BYTE signature[128];
  DWORD length = sizeof signature;
  BOOL signedOk = FALSE;
  const double us = TimeOne(
      [&] { signedOk = CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length); });
  if (!signedOk || length != sizeof signature) {
    std::fprintf(stderr, "velbench: the signature failed (0x%lx)\n", GetLastError());
    return 1;
  }
  CryptDestroyHash(hash);
  CryptReleaseContext(provider, 0);
  std::printf("%.1f\n", us);
  return 0;
}

int PrivateKeyOnce() {
  const Module module = LoadModule();
  if (module.handle == nullptr) return 1;
  const std::optional<DeviceHandle> handle = OpenFirstToken(module);
  ContainerRecord container{};
  // The order matters: handle is tested before it is dereferenced, and the PIN is verified before
  // the timed operation that needs it.
  if (!handle || module.verifyUser(*handle, kUserPin, sizeof kUserPin - 1) != 0 ||
      module.findContainer(*handle, kBenchContainer, &container) != 0) {
    std::fprintf(stderr, "velbench: the token, the PIN or the container failed\n");
    return 1;
  }
  // The PKCS #1 block of a SHA-1 value as the provider sends it; its exact
  // bytes do not change the token's work.
  std::uint8_t block[128];
  // The block is in little-endian order, so the 00 01 that opens a PKCS #1 block sits at its end,
  // at indexes 127 and 126, with FF in front.
  std::memset(block, 0xFF, sizeof block);
  block[127] = 0x00;
  block[126] = 0x01;
  std::uint8_t output[256];
  int outputLength = 0;
  int result = -1;
  const double us = TimeOne([&] {
    result = module.rsaPrivate(*handle, container.SignPrivate.Path, container.SignPrivate.Length,
                               container.SignKeyNumber, block, sizeof block, output, &outputLength,
                               nullptr, 0);
  });
  // close is code inside the DLL, so it has to run before FreeLibrary.
  module.close(*handle);
  FreeLibrary(module.handle);
  if (result != 0 || outputLength != 128) {
    std::fprintf(stderr, "velbench: the private-key operation failed (%d)\n", result);
    return 1;
  }
  // Printed only after success, since the parent takes the output for the figure.
  std::printf("%.1f\n", us);
  return 0;
}
}  // namespace bench
