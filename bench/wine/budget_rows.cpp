/*
 * Times each provider operation through advapi32 and pairs the result with figures for the same
 * operation from a child process that holds the module and the simulated token. RunBudgetRows
 * publishes the device service for Begin and End, which switch its trace and count APDUs, and
 * MeasureBudget then drives the operations through the kAdvapi32 table. Each repetition runs the
 * child first, then times the token lock, then measures here, so a row's values and baselines stay
 * in step. Rows reach the caller only when every repetition has succeeded. DeleteKeySetOnce works
 * apart from this, through the module's exports.
 */
#include "bench/wine/budget_rows.h"

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "bench/wine/bare_pipe.h"
#include "bench/wine/module_exports.h"
#include "bench/wine/operations.h"
#include "bench/wine/process_rows.h"

namespace bench {
namespace {
constexpr char kProvider[] = "Quen Cryptographic Service Provider v2.0.0";
constexpr char kKeySet[] = "Orlo_Online_Bank_Cert";
// GET CHALLENGE of 8 bytes: a request of 15 bytes, a reply of 20.
constexpr std::size_t kCheapRequest = 15;
constexpr std::size_t kCheapReply = 20;
constexpr int kWarmUpTrips = 100;  // of a new bare pipe
constexpr int kLockTakes = 100;    // per repetition

// Borrowed, not owned: RunBudgetRows sets it before any operation runs, and Begin and End use it
// without a null check.
const vel::e2e::DevsvcProcess* service = nullptr;

// CryptoAPI writes into a local of its own handle type, which is then converted to the Handle both
// Spi tables share. The local starts at 0 and is copied out even after a failure, so the caller's
// variable is always set.
bool Acquire(const char* container, DWORD flags, Handle* provider) {
  HCRYPTPROV handle = 0;
  const bool acquired =
      CryptAcquireContextA(&handle, container, kProvider, PROV_RSA_FULL, flags) != FALSE;
  *provider = handle;
  return acquired;
}
bool Release(Handle provider) { return CryptReleaseContext(provider, 0) != FALSE; }
bool SetProvParam(Handle provider, DWORD parameter, const BYTE* data) {
  return CryptSetProvParam(provider, parameter, data, 0) != FALSE;
}
bool GetProvParam(Handle provider, DWORD parameter, BYTE* data, DWORD* length, DWORD flags) {
  return CryptGetProvParam(provider, parameter, data, length, flags) != FALSE;
}
bool GenKey(Handle provider, ALG_ID algorithm, DWORD flags, Handle* key) {
  HCRYPTKEY handle = 0;
  const bool made = CryptGenKey(provider, algorithm, flags, &handle) != FALSE;
  *key = handle;
  return made;
}
bool GetUserKey(Handle provider, DWORD keySpec, Handle* key) {
  HCRYPTKEY handle = 0;
  const bool got = CryptGetUserKey(provider, keySpec, &handle) != FALSE;
  *key = handle;
  return got;
}
// The provider argument goes unused here and in the other key and hash calls, since advapi32 finds
// the provider from the key or hash handle. The parameter stays because the in-process table needs
// it.
bool DestroyKey(Handle, Handle key) { return CryptDestroyKey(key) != FALSE; }
bool SetKeyParam(Handle, Handle key, DWORD parameter, const BYTE* data) {
  return CryptSetKeyParam(key, parameter, data, 0) != FALSE;
}
bool GetKeyParam(Handle, Handle key, DWORD parameter, BYTE* data, DWORD* length) {
  return CryptGetKeyParam(key, parameter, data, length, 0) != FALSE;
}
bool CreateHash(Handle provider, ALG_ID algorithm, Handle* hash) {
  HCRYPTHASH handle = 0;
  const bool made = CryptCreateHash(provider, algorithm, 0, 0, &handle) != FALSE;
  *hash = handle;
  return made;
}
bool HashData(Handle, Handle hash, const BYTE* data, DWORD length) {
  return CryptHashData(hash, data, length, 0) != FALSE;
}
bool SignHash(Handle, Handle hash, DWORD keySpec, BYTE* signature, DWORD* length) {
  return CryptSignHashA(hash, keySpec, nullptr, 0, signature, length) != FALSE;
}
bool DestroyHash(Handle, Handle hash) { return CryptDestroyHash(hash) != FALSE; }
// Encrypts in place as one final block. On entry length counts the plaintext, on return the
// ciphertext; bufferLength is the size of the whole buffer, which must leave room for padding.
bool Encrypt(Handle, Handle key, BYTE* data, DWORD* length, DWORD bufferLength) {
  return CryptEncrypt(key, 0, TRUE, 0, data, length, bufferLength) != FALSE;
}
bool Decrypt(Handle, Handle key, BYTE* data, DWORD* length) {
  return CryptDecrypt(key, 0, TRUE, 0, data, length) != FALSE;
}
bool GenRandom(Handle provider, DWORD length, BYTE* buffer) {
  return CryptGenRandom(provider, length, buffer) != FALSE;
}
bool DeleteKeySet() {
  return RunProcess(Program(L"velbench.exe") + L" delete-keyset", nullptr) >= 0;
}

// No dialog is answered in this program: the dialog's row is counted in process.
const Spi kAdvapi32 = {Acquire,    Release,      SetProvParam, GetProvParam, GenKey,
                       GetUserKey, DestroyKey,   SetKeyParam,  GetKeyParam,  CreateHash,
                       HashData,   SignHash,     DestroyHash,  Encrypt,      Decrypt,
                       GenRandom,  DeleteKeySet, nullptr};

// Clearing before switching on makes the count start from nothing, whatever an earlier operation
// left in the trace.
void Begin() {
  service->Control("trace-clear");
  service->Control("trace-on");
}

void End(Figure* figure) {
  // The trace is fetched before it is switched off. If the service gives no answer the count stays
  // 0 and the operation is not failed here.
  const std::optional<std::string> trace = service->Control("trace");
  service->Control("trace-off");
  figure->apdus = 0;
  if (!trace) return;
  // Each " > " counts as one APDU, and the search resumes three characters on, just past the
  // marker: a trace holding it four times gives 4.
  for (std::size_t at = trace->find(" > "); at != std::string::npos;
       at = trace->find(" > ", at + 3))
    ++figure->apdus;
}

// The in-process figures of one run of bench_inprocess, by operation name.
std::optional<std::map<std::string, Figure>> InProcessFigures() {
  std::string output;
  // Only a negative result is an error here. A child that stops early prints fewer lines, and
  // MeasureBudget then fails when it looks up an operation that is missing.
  if (RunProcess(Program(L"bench_inprocess.exe"), &output) < 0) return std::nullopt;
  std::map<std::string, Figure> figures;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    Figure figure;
    char name[128] = {};
    // The name runs up to the first '|', so it may hold spaces. "sign|950.5|3|7" gives 950.5 us, 3
    // requests and 7 APDUs; a line that does not yield all four fields is skipped.
    if (std::sscanf(line.c_str(), "%127[^|]|%lf|%d|%d", name, &figure.us, &figure.requests,
                    &figure.apdus) == 4)
      figures[name] = figure;
  }
  return figures;
}

// The time and locked rows hold the same measured values against different baselines. Both stay
// empty for an operation that needs a dialog.
struct BudgetRows {
  Row apdus;
  Row time;
  Row locked;  // the time against its limit and the token lock's takes
};

BudgetRows RowsFor(const Operation& operation) {
  std::string counted = std::string("APDUs of ") + operation.name +
                        " (before: " + std::to_string(operation.apdusBefore) + ")";
  if (operation.needsDialog) counted += ", counted in process";
  const std::string through = std::string(operation.name) + " through advapi32";
  return {Row(counted, "", operation.goal, "APDUs"),
          Row(through, "its limit: in process, each device request at the bare round trip",
              "at most 1.10x", "us", true),
          Row(through,
              "the limit and a token lock taken and given back by each entry point (" +
                  std::to_string(operation.entryPoints) + ")",
              "(the lock's share)", "us", true)};
}

// One repetition of an operation's rows; false when a side fails.
bool AddRepetition(const Operation& operation, const Figure& measured, const Figure& inProcess,
                   double lockUs, BudgetRows* rows) {
  // A negative number marks a figure that could not be taken.
  if (inProcess.us < 0 || inProcess.requests < 0) return false;
  // The dialog cannot be answered through advapi32, so the child's APDU count is used and no time
  // is recorded.
  if (operation.needsDialog) {
    rows->apdus.values.push_back(inProcess.apdus);
    return true;
  }
  if (measured.us < 0) return false;
  // A difference in APDU counts is reported but does not fail the repetition; the row keeps the
  // count measured through advapi32.
  if (measured.apdus != inProcess.apdus)
    std::fprintf(stderr, "velbench: %s sent %d APDUs through advapi32, %d in process\n",
                 operation.name, measured.apdus, inProcess.apdus);
  rows->apdus.values.push_back(measured.apdus);
  rows->time.values.push_back(measured.us);
  // With 900 us in process, 300 us of bare round trips, 8 entry points and a lock of 5 us, the
  // limit is 1200 us here and 1240 us in the locked row.
  rows->time.baselines.push_back(inProcess.us + measured.besideUs);
  rows->locked.values.push_back(measured.us);
  rows->locked.baselines.push_back(inProcess.us + measured.besideUs +
                                   operation.entryPoints * lockUs);
  return true;
}

// A take and give-back of the token lock as an entry point makes it, each
// after a bare round trip as the entry points' come after the service's.
double LockUs(const Module& module, BarePipe& bare) {
  std::vector<double> takes;
  for (int i = 0; i < kLockTakes; ++i) {
    bare.RoundTrip();
    bool taken = false;
    // Taking and giving back are timed as one piece of work. If the take fails, the give-back is
    // not tried and the whole measurement ends with -1, which no real time can be.
    takes.push_back(TimeOne([&] { taken = module.lock() == 1 && module.unlock() == 1; }));
    if (!taken) return -1;
  }
  return Median(takes);
}

bool MeasureBudget(const Module& module, int repetitions, std::vector<Row>* rows) {
  const Tally tally{Begin, End};
  // The key-set operation must stay at index 0, because the loop below sets up the session just
  // before index 1. Pointers are kept, so the operations must outlive this function.
  std::vector<const Operation*> operations = {&NewKeySetOperation()};
  for (const Operation& operation : SessionOperations()) operations.push_back(&operation);
  std::vector<BudgetRows> budget;
  // budget[i] belongs to operations[i]; the two lists must keep the same order.
  for (const Operation* operation : operations) budget.push_back(RowsFor(*operation));
  for (int r = 0; r < repetitions; ++r) {
    const std::optional<std::map<std::string, Figure>> inProcess = InProcessFigures();
    BarePipe bare(kCheapRequest, kCheapReply);
    for (int i = 0; i < kWarmUpTrips && bare.Connected(); ++i) bare.RoundTrip();
    const double lockUs = LockUs(module, bare);
    if (!inProcess || !bare.Connected() || lockUs < 0) {
      std::fprintf(stderr, "velbench: no in-process figures or no bare pipe\n");
      return false;
    }
    // Each repetition has a session of its own, so no handle is carried over from the one before.
    Session session;
    session.spi = &kAdvapi32;
    bool done = true;
    for (std::size_t i = 0; i < operations.size() && done; ++i) {
      const Operation& operation = *operations[i];
      // The key-set operation runs first, with nothing but spi set in the session; the others need
      // what SetUpSession prepares.
      if (i == 1) done = SetUpSession(kAdvapi32, &session);
      const auto found = inProcess->find(operation.name);
      done = done && found != inProcess->end();
      // Each device request of the operation at the bare round trip.
      const auto trips = [&] {
        // The number of trips comes from the child, which can count device requests; the trace
        // read here counts only APDUs.
        for (int k = 0; k < found->second.requests; ++k) bare.RoundTrip();
      };
      // Once done is false, found may be the end of the map. The empty figure keeps trips from
      // running then, and the && below keeps found from being read.
      const Figure measured = operation.needsDialog || !done
                                  ? Figure{}
                                  : MeasureOperation(operation, session, tally, trips);
      done = done && AddRepetition(operation, measured, found->second, lockUs, &budget[i]);
      if (!done)
        std::fprintf(stderr, "velbench: %s failed (0x%lx)\n", operation.name, GetLastError());
    }
    // Runs after a failure too, so the handles of a broken repetition are given up before
    // returning.
    EndSession(&session);
    if (!done) return false;
  }
  for (const BudgetRows& operation : budget) {
    rows->push_back(operation.apdus);
    // No times means a dialog operation, which contributes its APDU row alone.
    if (operation.time.values.empty()) continue;
    rows->push_back(operation.time);
    rows->push_back(operation.locked);
  }
  return true;
}
}  // namespace

bool RunBudgetRows(const vel::e2e::DevsvcProcess& devsvc, int repetitions, std::vector<Row>* rows) {
  service = &devsvc;
  // The module advapi32 has loaded, for its token lock.
  const Module module = LoadModule();
  const bool done = module.lock != nullptr && module.unlock != nullptr &&
                    MeasureBudget(module, repetitions, rows);
  // Drops only the reference taken by LoadModule; a module that advapi32 still holds stays loaded.
  if (module.handle != nullptr) FreeLibrary(module.handle);
  return done;
}

int DeleteKeySetOnce() {
  const Module module = LoadModule();
  if (module.handle == nullptr) return 1;
  const std::optional<DeviceHandle> handle = OpenFirstToken(module);
  // The PIN is verified on the same device handle before the deletion, and the first step that
  // fails stops the rest. The length passed leaves out the terminating null.
  const bool deleted = handle && module.verifyUser(*handle, kUserPin, sizeof kUserPin - 1) == 0 &&
                       module.deleteContainer(*handle, kKeySet) == 0;
  // The device is closed whether or not the deletion succeeded, and before the library holding the
  // close function is freed.
  if (handle) module.close(*handle);
  FreeLibrary(module.handle);
  return deleted ? 0 : 1;
}
}  // namespace bench
