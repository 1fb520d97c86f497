#include "bench/wine/provider_rows.h"

#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/wine/budget_rows.h"
#include "bench/wine/process_rows.h"

namespace bench {
namespace {
constexpr char kProvider[] = "Quen Cryptographic Service Provider v2.0.0";
constexpr char kProviderKey[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\P"
    "rovider\\Quen Cryptographic Service Provider "
    "v2.0.0";
// The software container that every context of the module opens first.
constexpr char kSoftwareContainer[] = "Vel_CSP_CONTAINER_SOFT";
constexpr int kCalls = 30;  // acquires and releases per repetition
constexpr int kLive = 40;   // contexts held at once for the heap figure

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

bool Succeeded(HCRYPTPROV provider, const char* step) {
  if (provider != 0) return true;
  std::fprintf(stderr, "velbench: %s failed (0x%lx)\n", step, GetLastError());
  return false;
}
}  // namespace

bool RunProviderRows(const vel::e2e::DevsvcProcess& service, int repetitions,
                     std::vector<Row>* rows) {
  const bool wasRegistered = Registered();
  if (!wasRegistered && RunProcess(Program(L"tokentool.exe") + L" register", nullptr) < 0) {
    std::fprintf(stderr, "velbench: tokentool register failed\n");
    return false;
  }
  // Held through the run, so that the module stays loaded between calls; it
  // makes the key set where the token has none.
  HCRYPTPROV holder = AcquireModule();
  if (holder == 0)
    CryptAcquireContextA(&holder, nullptr, kProvider, PROV_RSA_FULL,
                         CRYPT_NEWKEYSET | CRYPT_SILENT);
  bool done = false;
  if (Succeeded(holder, "the provider's acquire")) {
    done = RunBudgetRows(service, repetitions, rows) && MeasureContexts(repetitions, rows);
    CryptReleaseContext(holder, 0);
  }
  if (!wasRegistered) RunProcess(Program(L"tokentool.exe") + L" unregister", nullptr);
  return done;
}

}  // namespace bench
