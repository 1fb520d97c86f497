/*
 * Times the module and the device service against bare baselines and counts the APDUs that whole
 * operations cost. RunDeviceRows times the loads first, then opens the token, prepares a protected
 * session, an in-process service and two bare pipes, and passes them to MeasureRoundTrips;
 * CountOperationApdus comes last. The card layer linked into this program sends through
 * Vel_APDUDev, which forwards to g_apdu, so that pointer decides whether an APDU goes to the
 * module or to the in-process service. It must be set before any session is opened. Each measuring
 * function collects one value per row and repetition, or a single count, and appends its rows when
 * it is done.
 */
#include "bench/wine/device_rows.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bench/wine/bare_pipe.h"
#include "bench/wine/module_exports.h"
#include "card/apdu.h"
#include "card/session.h"
#include "card/status.h"
#include "device/device.h"
#include "sim/service/device_service.h"
#include "token/containers.h"

namespace bench {
namespace {
constexpr int kRoundTrips = 2000;  // per repetition
constexpr int kLoads = 30;
constexpr int kIdleConnects = 5;
constexpr DWORD kIdleMs = 100;  // without any instance, more than the service's pauses add up to
constexpr wchar_t kDevicePipe[] = L"\\\\.\\pipe\\velmon_device_message";
// GET CHALLENGE of 8 bytes: a request of 15 bytes, a reply of 20.
constexpr std::uint8_t kCheapApdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
// The ten bytes in front are the message header that InProcessApdu also builds: two for the type,
// four for the handle, four for the length.
constexpr std::size_t kCheapRequest = 10 + sizeof kCheapApdu;
constexpr std::size_t kCheapReply = 10 + 8 + 2;

// Where the card layer linked into this program sends its APDUs: the
// module's export, or the in-process service.
ApduFn g_apdu = nullptr;
// Borrowed from the caller of RecordSerialRequest, so the service must outlive every call that
// goes through InProcessApdu.
sim::DeviceService* g_inProcess = nullptr;
std::vector<std::uint8_t> g_lastRequest;

// The module's APDU request through the in-process service, kept for replay.
int WINAPI InProcessApdu(DeviceHandle handle, const std::uint8_t* command, int length,
                         std::uint8_t* response, int* responseLength) {
  // The layout is the type at 0, a zero at 1, the handle at 2, the length at 6 and the APDU from
  // 10 on.
  std::vector<std::uint8_t> request(10 + static_cast<std::size_t>(length));
  request[0] = 5;  // APDU request
  std::memcpy(request.data() + 2, &handle, 4);
  std::memcpy(request.data() + 6, &length, 4);
  std::memcpy(request.data() + 10, command, static_cast<std::size_t>(length));
  g_lastRequest = request;
  const auto reply = g_inProcess->HandleRequest(request.data(), request.size());
  // A reply counts as good when it has the full ten-byte header and its first two bytes are zero;
  // its data length is at offset 6.
  if (!reply || reply->size() < 10 || (*reply)[0] != 0 || (*reply)[1] != 0) return 6;
  std::uint32_t count = 0;
  std::memcpy(&count, reply->data() + 6, 4);
  // The count comes from the message, so it is held against both the caller's buffer and the bytes
  // received before the copy. Checking the buffer limit first also keeps 10 + count from wrapping
  // around.
  if (count > vel::kApduBufferSize || 10 + count > reply->size()) return 5;
  std::memcpy(response, reply->data() + 10, count);
  *responseLength = static_cast<int>(count);
  return 0;
}

// The serial read under a fixed-key session, as the token layer sends it.
struct FixedSession {
  SmSession session{};
  bool open = false;
  explicit FixedSession(DeviceHandle handle) {
    std::uint8_t key[20];
    int keyLength = 0;
    const auto* secret = reinterpret_cast<const std::uint8_t*>(vel::FixedSessionKey());
    // The session is opened only if the key derivation succeeded, since it takes the key and
    // length written there. Users must check open before they send anything with the session.
    open = vel::DeriveSessionKey(handle, vel::kKeyRefFixed, secret, 8, key, &keyLength) ==
               vel::kSwSuccess &&
           vel::OpenSmSession(handle, &session, key, keyLength) == vel::kSwSuccess;
    session.CommandCase = 2;
  }
  ~FixedSession() {
    // A session that did not open is left alone here, so the object can be destroyed after a
    // failure at either step.
    if (open) vel::CloseSmSession(&session);
  }
};

bool ProtectedSerialRead(DeviceHandle handle, SmSession* session) {
  char text[17];
  return VelKa_GetSn(handle, 3, text, session) == vel::kSwSuccess;
}

// Microseconds until devsvc.exe connects to a fresh instance of the device
// pipe.
double ConnectLatencyUs() {
  // Unlimited instances let this one exist beside those that a loaded module holds under the same
  // name.
  HANDLE pipe = CreateNamedPipeW(kDevicePipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                 PIPE_UNLIMITED_INSTANCES, 2048, 2048, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The watch starts after the pipe exists, so the figure covers the wait for the service and not
  // the creation of the pipe and event.
  const Stopwatch watch;
  bool connected = ConnectNamedPipe(pipe, &overlapped) != FALSE;
  // The error is read at once, before another call can replace it; it has no meaning when the
  // connect already returned true.
  const DWORD error = GetLastError();
  DWORD unused = 0;
  connected = connected || error == ERROR_PIPE_CONNECTED ||
              (error == ERROR_IO_PENDING && WaitForSingleObject(overlapped.hEvent, 5000) == 0 &&
               GetOverlappedResult(pipe, &overlapped, &unused, FALSE));
  const double us = watch.ElapsedUs();
  if (!connected) CancelIo(pipe);
  CloseHandle(overlapped.hEvent);
  CloseHandle(pipe);
  return connected ? us : -1;
}

double LoadUs(const wchar_t* file) {
  const std::wstring path = ProgramFolder() + file;
  // The path is built before the watch starts and the DLL is freed after it is read, so the figure
  // is the load alone. Freeing also lets the next round load the DLL again instead of adding a
  // reference to it.
  const Stopwatch watch;
  HMODULE module = LoadLibraryW(path.c_str());
  const double us = watch.ElapsedUs();
  if (module == nullptr) return -1;
  FreeLibrary(module);
  return us;
}

// Counts the occurrences of " > " in the trace text, stepping past each three-character marker
// before the next search. A trace that cannot be fetched gives -1, which stays distinct from an
// operation that sent nothing.
int TraceApdus(const vel::e2e::DevsvcProcess& service) {
  const auto trace = service.Control("trace");
  if (!trace) return -1;
  int count = 0;
  for (std::size_t at = trace->find(" > "); at != std::string::npos;
       at = trace->find(" > ", at + 3)) {
    ++count;
  }
  return count;
}

template <typename Operation>
int CountApdus(const vel::e2e::DevsvcProcess& service, Operation operation) {
  // Clearing first drops the entries of earlier work. The trace belongs to the service and not to
  // one caller, so nothing else should use the service while the operation runs.
  service.Control("trace-clear");
  service.Control("trace-on");
  operation();
  // The result of the operation is not seen here; callers store it from inside their lambda and
  // check it afterwards.
  const int count = TraceApdus(service);
  service.Control("trace-off");
  return count;
}
}  // namespace
}  // namespace bench

// The card layer of this program sends through the chosen target.
VEL_API int VEL_WINAPI Vel_APDUDev(DeviceHandle handle, const std::uint8_t* command, int length,
                                   std::uint8_t* response, int* responseLength) {
  // There is no fallback target: g_apdu must be set before the card layer sends its first APDU.
  return bench::g_apdu(handle, command, length, response, responseLength);
}

namespace bench {
namespace {
// Each repetition reduces its samples to one median per row, so the spread printed later is that
// between repetitions and not between single loads.
void MeasureLoads(int repetitions, std::vector<Row>* rows) {
  Row load{"module load, service running", "bare DLL that only connects the pipe", "at most 1.5x"};
  Row connect{"devsvc.exe connect to a new module instance", "", "under 5 ms median"};
  Row idleConnect{"devsvc.exe connect to a new module instance, service idle", "",
                  "under 5 ms median"};
  for (int r = 0; r < repetitions; ++r) {
    std::vector<double> moduleLoads, bareLoads, connects;
    for (int i = 0; i < kLoads; ++i) {
      // The module, the bare DLL and the connect take turns within one loop, so a slow phase of
      // the machine falls on all three and the ratio suffers less.
      moduleLoads.push_back(LoadUs(L"velcsp.dll"));
      bareLoads.push_back(LoadUs(L"bench_bare_module.dll"));
      connects.push_back(ConnectLatencyUs());
    }
    load.values.push_back(Median(moduleLoads));
    load.baselines.push_back(Median(bareLoads));
    connect.values.push_back(Median(connects));
    std::vector<double> idleConnects;
    for (int i = 0; i < kIdleConnects; ++i) {
      Sleep(kIdleMs);  // the service's pause grows to its longest
      idleConnects.push_back(ConnectLatencyUs());
    }
    idleConnect.values.push_back(Median(idleConnects));
  }
  for (Row* row : {&load, &connect, &idleConnect}) rows->push_back(*row);
}

// A device service of its own in this process, on a state folder removed at the
// end.
struct SimulatedService {
  // The process id keeps the state folders of runs at the same time apart. This member must stay
  // above service, whose initializer reads it through Options().
  std::string folder = (std::filesystem::temp_directory_path() /
                        ("velbench_sim_" + std::to_string(GetCurrentProcessId())))
                           .string();
  std::unique_ptr<sim::DeviceService> service = std::make_unique<sim::DeviceService>(Options());

  sim::ServiceOptions Options() const {
    sim::ServiceOptions options;
    options.stateDirectory = folder;
    return options;
  }
  ~SimulatedService() {
    // The service has to be gone before the folder that holds its state is removed.
    service.reset();
    // With an error code remove_all reports a failure without throwing for it, which matters
    // inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// The request message of a protected serial read, made by the card layer
// against the in-process service; empty when the read fails.
std::vector<std::uint8_t> RecordSerialRequest(sim::DeviceService& service) {
  const std::string name = sim::TokenDeviceName(0);
  // The open message has a six-byte header, with the name's length at offset 2, followed by the
  // name without a terminator.
  std::vector<std::uint8_t> open(6 + name.size());
  open[0] = 4;  // open request
  const std::uint32_t length = static_cast<std::uint32_t>(name.size());
  std::memcpy(open.data() + 2, &length, 4);
  std::memcpy(open.data() + 6, name.data(), name.size());
  const auto reply = service.HandleRequest(open.data(), open.size());
  DeviceHandle handle = 0;
  // On a short or missing reply the handle stays 0, and the session below is tried with that
  // value.
  if (reply && reply->size() >= 6) std::memcpy(&handle, reply->data() + 2, 4);

  // The target is swapped just for this recording and put back below, so a session already open
  // through the module keeps its own route.
  const ApduFn previous = g_apdu;
  g_inProcess = &service;
  g_apdu = InProcessApdu;
  bool read = false;
  {
    // The inner block ends the session while g_apdu still points to the in-process service;
    // without it the session would be closed through the restored target.
    FixedSession session(handle);
    read = session.open && ProtectedSerialRead(handle, &session.session);
  }
  g_apdu = previous;
  // g_lastRequest keeps just the newest request, so the serial read has to stay the last APDU sent
  // before this point.
  return read ? g_lastRequest : std::vector<std::uint8_t>{};
}

// Holds references and borrowed pointers and owns nothing, so everything named here must outlive
// the measurement.
struct RoundTripTargets {
  const Module& module;
  DeviceHandle handle;
  SmSession* session;
  BarePipe& bare;
  BarePipe& overlappedBare;
  sim::DeviceService& simulated;
  // Carries a handle that the simulated service gave out, so it can be replayed to that same
  // instance only.
  const std::vector<std::uint8_t>& serialRequest;
};

void MeasureRoundTrips(const RoundTripTargets& t, int repetitions, std::vector<Row>* rows) {
  Row trip{"device round trip (Vel_APDUDev, GET CHALLENGE)", "bare message-mode pipe, 2 processes",
           "at most 1.10x"};
  Row overlapped{"device round trip (Vel_APDUDev, GET CHALLENGE)",
                 "bare pipe, overlapped with a deadline as the module's", "(the I/O's share)"};
  Row p99{"device round trip p99", "bare pipe p99", "at most 1.10x"};
  Row secured{"protected command (wrap, exchange, unwrap)", "bare pipe round trip",
              "at most 1.15x"};
  Row share{"simulated token's work per protected APDU", "protected command", "(its share)"};
  std::uint8_t response[vel::kApduBufferSize];
  for (int r = 0; r < repetitions; ++r) {
    // Interleaved, and each figure in every place of the round in turn: the
    // first exchange after the others pays more (an idle peer wakes up later).
    std::vector<double> bareSamples, overlappedSamples, moduleSamples, securedSamples, simSamples;
    const std::function<void()> works[] = {
        [&] { bareSamples.push_back(TimeOne([&] { t.bare.RoundTrip(); })); },
        [&] { overlappedSamples.push_back(TimeOne([&] { t.overlappedBare.RoundTrip(); })); },
        [&] {
          moduleSamples.push_back(TimeOne([&] {
            int n = 0;
            t.module.apdu(t.handle, kCheapApdu, sizeof kCheapApdu, response, &n);
          }));
        },
        [&] {
          securedSamples.push_back(TimeOne([&] { ProtectedSerialRead(t.handle, t.session); }));
        },
        [&] {
          simSamples.push_back(TimeOne(
              [&] { t.simulated.HandleRequest(t.serialRequest.data(), t.serialRequest.size()); }));
        }};
    // The count follows the array, so a new work joins the rotation without another change.
    constexpr int kWorks = sizeof works / sizeof works[0];
    for (int i = 0; i < kRoundTrips; ++i) {
      // Round 0 runs the works as 0 1 2 3 4, round 1 as 1 2 3 4 0, and so on. Over 2000 rounds
      // each of the five stands 400 times in every place.
      for (int k = 0; k < kWorks; ++k) works[(i + k) % kWorks]();
    }
    trip.values.push_back(Median(moduleSamples));
    trip.baselines.push_back(Median(bareSamples));
    // The same module samples are set against both pipes: the first row shows the whole overhead,
    // this one what remains when the baseline also pays for overlapped I/O.
    overlapped.values.push_back(Median(moduleSamples));
    overlapped.baselines.push_back(Median(overlappedSamples));
    // With 2000 samples this picks index 1979 of the sorted values, so 20 samples lie above it.
    p99.values.push_back(Percentile(moduleSamples, 0.99));
    p99.baselines.push_back(Percentile(bareSamples, 0.99));
    secured.values.push_back(Median(securedSamples));
    secured.baselines.push_back(Median(bareSamples));
    // Here the protected command is the baseline, so the printed ratio is the part of its time
    // that the simulated token's work makes up.
    share.values.push_back(Median(simSamples));
    share.baselines.push_back(Median(securedSamples));
  }
  for (Row* row : {&trip, &overlapped, &p99, &secured, &share}) rows->push_back(*row);
}

// APDUs per operation from the service's trace; false when an operation fails.
bool CountOperationApdus(const vel::e2e::DevsvcProcess& service, const Module& module,
                         DeviceHandle handle, std::vector<Row>* rows) {
  // The step counts in these labels are plain text that nothing here compares with the measured
  // values. They have to be changed by hand when the token layer's steps change.
  Row serial{"APDUs of GetSN (the token layer's steps: 3)", "", "equal", "APDUs"};
  Row verify{"APDUs of Vel_ToKenVerifyUser (the token layer's steps: 13)", "", "equal", "APDUs"};
  Row generation{
      "APDUs of key-pair generation, files present, PIN cached (the "
      "token layer's steps: 10)",
      "", "equal", "APDUs"};
  Row privateKey{
      "APDUs of the private-key operation, PIN cached (the token "
      "layer's steps: 8)",
      "", "equal", "APDUs"};
  // Each result starts at a value that means failure, so a call that did not run cannot pass: the
  // serial reports success as 1, the others as 0.
  int serialResult = 0;
  int verifyResult = -1;
  serial.values.push_back(CountApdus(service, [&] {
    char text[32];
    int length = 0;
    serialResult = module.serial(text, &length);
  }));
  verify.values.push_back(
      CountApdus(service, [&] { verifyResult = module.verifyUser(handle, kUserPin, 6); }));

  // The PIN verified above stays cached: neither key operation shows the PIN
  // dialog.
  ContainerRecord container{};
  if (serialResult != 1 || verifyResult != 0 ||
      module.createContainer(handle, kBenchContainer, &container) != 0) {
    std::fprintf(stderr, "velbench: the serial, the PIN or the container failed\n");
    return false;
  }
  auto generate = [&] {
    return module.generateKeyPair(handle, container.SignPublic.Path, container.SignPublic.Length,
                                  container.SignPrivate.Path, container.SignPrivate.Length,
                                  container.SignKeyNumber);
  };
  // Runs outside the count because creating the files costs APDUs of its own; the counted call
  // below then finds them present, as its label says.
  const int firstGeneration = generate();  // creates the key files first
  int generated = -1;
  generation.values.push_back(CountApdus(service, [&] { generated = generate(); }));
  std::uint8_t block[128];
  std::memset(block, 0x01, sizeof block);
  block[127] = 0x00;  // least significant byte first: below every modulus
  std::uint8_t output[256];
  int outputLength = 0;
  int signedBlock = -1;
  privateKey.values.push_back(CountApdus(service, [&] {
    signedBlock = module.rsaPrivate(handle, container.SignPrivate.Path,
                                    container.SignPrivate.Length, container.SignKeyNumber, block,
                                    sizeof block, output, &outputLength, nullptr, 0);
  }));
  // The results are checked after both counts and the rows are appended last, so a failure adds
  // none of these four rows. An output of 128 bytes matches the block that went in.
  if (firstGeneration != 0 || generated != 0 || signedBlock != 0 || outputLength != 128) {
    std::fprintf(stderr, "velbench: a counted key operation failed\n");
    return false;
  }
  for (Row* row : {&serial, &verify, &generation, &privateKey}) rows->push_back(*row);
  return true;
}
}  // namespace

bool RunDeviceRows(const vel::e2e::DevsvcProcess& service, int repetitions,
                   std::vector<Row>* rows) {
  // Runs before LoadModule keeps a module in the process: loading a DLL that is already there adds
  // a reference and does no loader work worth timing.
  MeasureLoads(repetitions, rows);

  const Module module = LoadModule();
  const std::optional<DeviceHandle> handle = module.handle ? OpenFirstToken(module) : std::nullopt;
  bool done = false;
  if (handle && module.apdu != nullptr) {
    // Must come before FixedSession, whose constructor already sends APDUs through this pointer.
    g_apdu = module.apdu;
    FixedSession fixed(*handle);
    SimulatedService simulated;
    const std::vector<std::uint8_t> serialRequest = RecordSerialRequest(*simulated.service);
    BarePipe bare(kCheapRequest, kCheapReply);
    BarePipe overlappedBare(kCheapRequest, kCheapReply, BarePipe::Kind::kOverlapped);
    // Each target is tried or checked once, untimed, before the measurement, so a broken setup
    // ends with a message and not with meaningless figures.
    if (!fixed.open || !ProtectedSerialRead(*handle, &fixed.session) || serialRequest.empty() ||
        !bare.Connected() || !overlappedBare.Connected()) {
      std::fprintf(stderr,
                   "velbench: no protected read, in process or through the module, "
                   "or no bare pipe\n");
    } else {
      MeasureRoundTrips({module, *handle, &fixed.session, bare, overlappedBare, *simulated.service,
                         serialRequest},
                        repetitions, rows);
      // A failure here makes the result false, but the load and round-trip rows already appended
      // stay in the list.
      done = CountOperationApdus(service, module, *handle, rows);
    }
    module.close(*handle);
  } else {
    std::fprintf(stderr, "velbench: the module did not load or open the token\n");
  }
  // Freed after the block above, so its objects are destroyed while the code that g_apdu points to
  // is still loaded.
  if (module.handle != nullptr) FreeLibrary(module.handle);
  return done;
}
}  // namespace bench
