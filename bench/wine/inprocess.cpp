// bench_inprocess: the operations of the APDU budget made straight into the
// module's code, linked into this program, with the simulated token served by
// a device service in this process as well: everything an operation costs but
// the device pipe. Prints one line per operation, "NAME|MICROSECONDS|REQUESTS|APDUS",
// the key-set row first; exits with 1 when an operation fails.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/wine/operations.h"
#include "device/device.h"
#include "platform/host/host_ui.h"
#include "provider/entry_points.h"
#include "sim/service/device_service.h"
#include "tests/host/common/sim_fixture.h"
#include "token/certwrite.h"
#include "token/containers.h"
#include "token/pin.h"

namespace bench {
namespace {
using vel::ProviderHandle;

// DWORD is unsigned long on Windows and so a different type from std::uint32_t, though both are 32
// bits wide; the cast lets the module write straight into the caller's variable.
std::uint32_t* Length(DWORD* length) { return reinterpret_cast<std::uint32_t*>(length); }

// Calls the entry point directly, so there is no provider name or type to pass as there is with
// advapi32. As there, the handle is copied out after a failure too.
bool Acquire(const char* container, DWORD flags, Handle* provider) {
  ProviderHandle handle = 0;
  const bool acquired = Vel_CPAcquireContext(&handle, container, flags, nullptr) != 0;
  *provider = handle;
  return acquired;
}
bool Release(Handle provider) { return Vel_CPReleaseContext(provider, 0) != 0; }
bool SetProvParam(Handle provider, DWORD parameter, const BYTE* data) {
  return Vel_CPSetProvParam(provider, parameter, data, 0) != 0;
}
bool GetProvParam(Handle provider, DWORD parameter, BYTE* data, DWORD* length, DWORD flags) {
  return Vel_CPGetProvParam(provider, parameter, data, Length(length), flags) != 0;
}
bool GenKey(Handle provider, ALG_ID algorithm, DWORD flags, Handle* key) {
  ProviderHandle handle = 0;
  const bool made = Vel_CPGenKey(provider, algorithm, flags, &handle) != 0;
  *key = handle;
  return made;
}
bool GetUserKey(Handle provider, DWORD keySpec, Handle* key) {
  ProviderHandle handle = 0;
  const bool got = Vel_CPGetUserKey(provider, keySpec, &handle) != 0;
  *key = handle;
  return got;
}
// The module's own entry points take the provider beside the key or hash handle, which is why the
// Spi signatures carry both.
bool DestroyKey(Handle provider, Handle key) { return Vel_CPDestroyKey(provider, key) != 0; }
bool SetKeyParam(Handle provider, Handle key, DWORD parameter, const BYTE* data) {
  return Vel_CPSetKeyParam(provider, key, parameter, data, 0) != 0;
}
bool GetKeyParam(Handle provider, Handle key, DWORD parameter, BYTE* data, DWORD* length) {
  return Vel_CPGetKeyParam(provider, key, parameter, data, Length(length), 0) != 0;
}
bool CreateHash(Handle provider, ALG_ID algorithm, Handle* hash) {
  ProviderHandle handle = 0;
  const bool made = Vel_CPCreateHash(provider, algorithm, 0, 0, &handle) != 0;
  *hash = handle;
  return made;
}
bool HashData(Handle provider, Handle hash, const BYTE* data, DWORD length) {
  return Vel_CPHashData(provider, hash, data, length, 0) != 0;
}
bool SignHash(Handle provider, Handle hash, DWORD keySpec, BYTE* signature, DWORD* length) {
  return Vel_CPSignHash(provider, hash, keySpec, nullptr, 0, signature, Length(length)) != 0;
}
bool DestroyHash(Handle provider, Handle hash) { return Vel_CPDestroyHash(provider, hash) != 0; }
bool Encrypt(Handle provider, Handle key, BYTE* data, DWORD* length, DWORD bufferLength) {
  return Vel_CPEncrypt(provider, key, 0, TRUE, 0, data, Length(length), bufferLength) != 0;
}
bool Decrypt(Handle provider, Handle key, BYTE* data, DWORD* length) {
  return Vel_CPDecrypt(provider, key, 0, TRUE, 0, data, Length(length)) != 0;
}
bool GenRandom(Handle provider, DWORD length, BYTE* buffer) {
  return Vel_CPGenRandom(provider, length, buffer) != 0;
}

// Returns 0 for every failure, including a listing that succeeds but finds no device, so callers
// compare with 0. strlen stops at the first null, so only the first name in the buffer is opened.
DeviceHandle OpenFirstToken() {
  char names[512] = {};
  int length = sizeof names;
  int count = 0;
  DeviceHandle device = 0;
  if (VelCSP_ListAllDev(names, &length, &count) != 0 || count < 1 ||
      VelCSP_OpenDev(names, static_cast<int>(std::strlen(names)), &device) != 0)
    return 0;
  return device;
}

// The PIN is verified on the newly opened device before the deletion. The device is closed on both
// outcomes, as long as it was opened.
bool DeleteKeySet() {
  const DeviceHandle device = OpenFirstToken();
  const bool deleted = device != 0 && Vel_ToKenVerifyUser(device, "123456", 6) == 0 &&
                       TokenDeleteCon(device, "Orlo_Online_Bank_Cert") == 0;
  if (device != 0) VelCSP_CloseDev(device);
  return deleted;
}

// The token laid out as velbench's: the container of its device rows comes
// first, so that a search reads as many slots.
bool LayOutAsVelbench() {
  const DeviceHandle device = OpenFirstToken();
  // Filled in by the creation call and then dropped; only the container's presence on the token
  // matters.
  ContainerRecord record{};
  const bool made = device != 0 && Vel_TokenCreateCon(device, "velbench", &record) == 0;
  if (device != 0) VelCSP_CloseDev(device);
  return made;
}

// Adds one answer per call, so it has to run before the operation that opens the dialog. The
// advapi32 table has a null pointer in this place.
void AnswerPinDialog() { vel::host::Ui().pinAnswers.push_back({1, "123456"}); }

const Spi kInProcess = {Acquire,    Release,      SetProvParam,   GetProvParam, GenKey,
                        GetUserKey, DestroyKey,   SetKeyParam,    GetKeyParam,  CreateHash,
                        HashData,   SignHash,     DestroyHash,    Encrypt,      Decrypt,
                        GenRandom,  DeleteKeySet, AnswerPinDialog};

// This and transport point at locals of wmain's inner block, so Begin and End may run only while
// that block is active.
sim::DeviceService* service = nullptr;
vel::test::RecordingTransport* transport = nullptr;

// Both records are emptied first, so requests and APDUs from set-up or from an earlier operation
// are not counted.
void Begin() {
  transport->Clear();
  service->ClearTrace();
  service->SetTraceEnabled(true);
}

// Tracing stops before the counts are read, and the exchanges are counted before Clear empties
// them. The trace itself is left for the next Begin to clear. Requests and APDUs are separate
// counts and need not be equal.
void End(Figure* figure) {
  service->SetTraceEnabled(false);
  figure->apdus = static_cast<int>(service->Trace().size());
  figure->requests = static_cast<int>(transport->Exchanges().size());
  transport->Clear();
}

// The line is printed even for a failed figure; the false result then stops the operations after
// it. Its four fields must match the pattern InProcessFigures reads, so a change to one needs a
// change to the other.
bool Print(const Operation& operation, const Figure& figure) {
  std::printf("%s|%.1f|%d|%d\n", operation.name, figure.us, figure.requests, figure.apdus);
  return figure.us >= 0;
}
}  // namespace
}  // namespace bench

int wmain() {
  using namespace bench;
  // The process id in the name keeps runs that overlap from sharing the token's state.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("velbench_inprocess_" + std::to_string(GetCurrentProcessId()));
  sim::ServiceOptions options;
  options.stateDirectory = folder.string();
  // Stays 1 unless the whole chain below succeeds.
  int failed = 1;
  {
    // The inner block ends the service's life before its state folder is removed. The transport is
    // declared after the service it points to, so it is destroyed first.
    sim::DeviceService simulated(options);
    vel::test::RecordingTransport recording(&simulated);
    recording.Bind();
    service = &simulated;
    transport = &recording;
    const Tally tally{Begin, End};
    Session session;
    session.spi = &kInProcess;
    // Held through the run, as velbench holds one: it makes the key set that
    // the row of CRYPT_NEWKEYSET deletes first, and keeps the token open.
    Handle holder = 0;
    // The order matters: the velbench container is created first, the holder then makes the key
    // set, and only then is the key-set operation measured, before the session is set up.
    bool done = LayOutAsVelbench() && Acquire(nullptr, CRYPT_NEWKEYSET | CRYPT_SILENT, &holder) &&
                Print(NewKeySetOperation(), MeasureOperation(NewKeySetOperation(), session, tally));
    done = done && SetUpSession(kInProcess, &session);
    // After a failure the loop still walks the list, but && skips both the measuring and the
    // printing.
    for (const Operation& operation : SessionOperations())
      done = done && Print(operation, MeasureOperation(operation, session, tally));
    // The session and the holder are released while the transport is still bound, since releasing
    // them runs module code that may still reach the device.
    EndSession(&session);
    if (holder != 0) Release(holder);
    vel::test::RecordingTransport::Unbind();
    failed = done ? 0 : 1;
  }
  // With an error code passed in, a folder that cannot be removed neither throws nor changes the
  // exit code.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::fflush(stdout);
  return failed;
}
