// Container commands: create and delete a container, and generate a key pair.
// What can be checked without the PIN is checked first.
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "provider/acquire.h"
#include "support/errors.h"
#include "tools/tokentool/commands.h"
#include "tools/tokentool/user_pin.h"

namespace tokentool {
namespace {
// Dots on stderr, one a second, while the token works (a plain Win32 thread
// and event: nothing the oldest systems lack).
class Progress {
 public:
  // The event is manual-reset and starts unset, so once Finish sets it, it stays set. Without an
  // event no thread is started, and without a thread the work still runs, just with no dots.
  explicit Progress(const char* text) : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    std::fprintf(stderr, "tokentool: %s", text);
    std::fflush(stderr);
    if (done_ != nullptr) thread_ = CreateThread(nullptr, 0, Dots, done_, 0, nullptr);
  }
  // Only the handles are closed here; nothing stops the thread. Finish has to run first, because
  // Dots waits on done_ until it is set.
  ~Progress() {
    if (thread_ != nullptr) CloseHandle(thread_);
    if (done_ != nullptr) CloseHandle(done_);
  }
  // A copy would close the same two handles a second time.
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Waits for the thread to end before printing, so that no late dot lands after the closing word.
  // If no thread was started, the word is printed at once.
  void Finish(const char* word) {
    if (thread_ != nullptr) {
      SetEvent(done_);
      WaitForSingleObject(thread_, INFINITE);
    }
    std::fprintf(stderr, " ... %s\n", word);
  }

 private:
  static DWORD WINAPI Dots(void* done) {
    // The wait is both the timer and the stop signal: a timeout prints a dot, any other result
    // ends the loop. Work that takes 3.5 seconds shows three dots.
    while (WaitForSingleObject(static_cast<HANDLE>(done), 1000) == WAIT_TIMEOUT) {
      std::fputc('.', stderr);
      std::fflush(stderr);
    }
    return 0;
  }

  HANDLE done_;
  HANDLE thread_ = nullptr;
};

// The provider serves one key set per token: every name a CryptoAPI program
// passes reaches that container, and no program ever reaches another by name.
void WarnIfUnreached(const std::string& name) {
  if (name != vel::kDefaultContainerName)
    Warn("CryptoAPI programs never reach \"%s\": the provider serves the container \"%s\" "
         "alone", name.c_str(), vel::kDefaultContainerName);
}
}  // namespace

int CommandCreateContainer(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.Vel_TokenCreateCon, "Vel_TokenCreateCon")) return kExitFailure;
  const std::string& name = options.arguments[0];
  // A name of exactly kContainerNameSize characters still passes; one more is refused before the
  // token is opened.
  if (name.empty() || name.size() > vel::kContainerNameSize)
    return Fail(kExitUsage, "a container name has 1 to %d characters", vel::kContainerNameSize);
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  std::vector<NamedContainer> containers;
  if (const int status = ListContainers(token, &containers); status != kExitOk) return status;
  // The comparison is exact, so names that differ only in case count as different. It comes before
  // the check for space: an existing name is reported as existing even when the directory is full.
  if (std::any_of(containers.begin(), containers.end(),
                  [&](const NamedContainer& container) { return container.name == name; }))
    return Fail(kExitExists, "the token has a container \"%s\" already", name.c_str());
  // The module would answer a full directory with a message box.
  if (containers.size() >= vel::kContainerSlots)
    return Fail(kExitDirectoryFull,
                "the container directory is full (%d containers); delete one first",
                vel::kContainerSlots);
  WarnIfUnreached(name);
  ContainerRecord record = {};
  const int result = api.Vel_TokenCreateCon(token.Handle(), name.c_str(), &record);
  // The slot count above should catch a full directory first; if the module still reports one, the
  // exit code is the same.
  if (result == vel::kNteNoMemory)
    return Fail(kExitDirectoryFull, "the container directory is full");
  if (result != vel::kTokenOk) return token.Fail(kExitFailure, "the container was not created");
  std::printf("container \"%s\" created\n", name.c_str());
  return kExitOk;
}

int CommandDeleteContainer(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.TokenDeleteCon, "TokenDeleteCon")) return kExitFailure;
  const std::string& name = options.arguments[0];
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  ContainerRecord record = {};
  // The lookup comes before UserPin is built, so a mistyped name ends the command first. The
  // record is not used afterwards.
  if (const int status = FindContainer(token, name, &record); status != kExitOk) return status;
  UserPin pin(token, options);
  if (pin.Status() != kExitOk) return pin.Status();
  const int result = pin.Run([&] { return api.TokenDeleteCon(token.Handle(), name.c_str()); });
  if (result == vel::kTokenNotFound)
    return Fail(kExitNotFound, "the token has no container \"%s\"", name.c_str());
  if (result != vel::kTokenOk) return pin.Failed("the container was not deleted");
  std::printf("container \"%s\" deleted\n", name.c_str());
  return kExitOk;
}

int CommandGenKey(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.TokenGenKeyPair, "TokenGenKeyPair")) return kExitFailure;
  const std::string& name = options.arguments[0];
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  ContainerRecord record = {};
  if (const int status = FindContainer(token, name, &record); status != kExitOk) return status;
  PublicKey existing;
  // Three outcomes matter here. kExitOk means the pair exists, and only --force lets the command
  // go on; kExitNotFound means the place is free; any other status is a failed read and ends the
  // command even with --force, since it is then unknown what would be replaced.
  const int keyStatus = ReadContainerKey(token, record, options.exchange, &existing);
  if (keyStatus == kExitOk && !options.force)
    return Fail(kExitExists, "the container \"%s\" has a %s key pair already; --force replaces it",
                name.c_str(), PairName(options.exchange));
  if (keyStatus != kExitOk && keyStatus != kExitNotFound) return keyStatus;
  WarnIfUnreached(name);
  UserPin pin(token, options);
  if (pin.Status() != kExitOk) return pin.Status();
  const KeyPairPaths pair = ChoosePair(record, options.exchange);
  // Built after the last early return, so the dots thread never starts on a path that skips
  // Finish.
  Progress progress("the token generates a 1024-bit RSA key pair");
  const int result = pin.Run([&] {
    return api.TokenGenKeyPair(token.Handle(), pair.publicKey->Path, pair.publicKey->Length,
                               pair.privateKey->Path, pair.privateKey->Length, pair.keyNumber);
  });
  // Stands before the failure return so that it runs on both outcomes, and so that the dots have
  // ended before an error is reported.
  progress.Finish(result == vel::kTokenOk ? "done" : "failed");
  if (result != vel::kTokenOk) return pin.Failed("the key pair was not generated");
  std::printf("%s key pair generated in \"%s\"\n", PairName(options.exchange), name.c_str());
  return kExitOk;
}
}  // namespace tokentool
