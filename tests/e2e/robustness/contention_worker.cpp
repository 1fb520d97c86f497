// One of the contention test's processes: opens the token and runs a mix of
// token-layer operations, each inside LockUKey / UnlockUKey as outside
// callers bracket them, on a container of its own ("w<index>-<n>"), checking
// after each that the token shows exactly what this worker made. Ends with
// its own container deleted and "w<index>-final" created.
//   contention_worker INDEX OPERATIONS
// Exit code 0 when every operation gave what it must; the first failure is
// written to standard error.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/e2e/robustness/token_api.h"

namespace {
using vel::e2e::TokenApi;

constexpr char kDeviceName[] = "VEL USB Token 0";
constexpr char kUserPin[] = "123456";

struct Worker {
  TokenApi api;
  DeviceHandle handle = 0;
  std::string prefix;
  std::string own;  // the container this worker has on the token, or empty

  // How many listed containers carry this worker's prefix; -1 when listing fails.
  int OwnListed() {
    char name[vel::kContainerNameSize + 1] = {};
    int count = 0;
    int result = api.ListContainer(handle, 1, name, nullptr);
    for (int calls = 0; result == vel::kTokenOk && calls < 16; ++calls) {
      if (std::string(name).rfind(prefix, 0) == 0) ++count;
      result = api.ListContainer(handle, 0, name, nullptr);
    }
    return result == vel::kTokenEndOfList ? count : -1;
  }

  bool Create(const std::string& name) {
    if (api.CreateCon(handle, name.c_str(), nullptr) != vel::kTokenOk) return false;
    own = name;
    return true;
  }

  // One operation of the mix; false with a reason when it went wrong.
  bool Run(int n, std::string* failure) {
    switch (n % 5) {
      case 0:
        if (OwnListed() != (own.empty() ? 0 : 1)) *failure = "listing shows a lost or doubled container";
        break;
      case 1:
        if (own.empty() && !Create(prefix + std::to_string(n))) *failure = "creation failed";
        break;
      case 2: {
        const int found = own.empty() ? vel::kTokenOk : api.FindCon(handle, own.c_str(), nullptr);
        if (found != vel::kTokenOk) *failure = "own container not found";
        break;
      }
      case 3:
        if (!own.empty()) {
          if (api.DeleteCon(handle, own.c_str()) != 0) *failure = "deletion failed";
          own.clear();
        }
        break;
      default:
        if (api.VerifyUser(handle, kUserPin, sizeof kUserPin - 1) != 0) *failure = "PIN refused";
        break;
    }
    return failure->empty();
  }

  bool Locked(const std::function<bool()>& body, std::string* failure) {
    if (api.Lock() != 1) {
      *failure = "token lock not obtained";
      return false;
    }
    const bool done = body();
    api.Unlock();
    return done;
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int index = std::atoi(argv[1]);
  const int operations = std::atoi(argv[2]);
  HMODULE module = nullptr;
  Worker worker;
  if (!vel::e2e::LoadTokenApi(&module, &worker.api)) {
    std::fprintf(stderr, "worker %d: module not loaded\n", index);
    return 1;
  }
  worker.prefix = vel::e2e::WorkerPrefix(index);
  worker.api.OpenDev(kDeviceName, sizeof kDeviceName - 1, &worker.handle);
  std::string failure;
  bool ok = worker.handle != 0;
  if (!ok) failure = "token not opened";
  for (int n = 0; ok && n < operations; ++n)
    ok = worker.Locked([&] { return worker.Run(n, &failure); }, &failure);
  if (ok) {
    ok = worker.Locked(
        [&] {
          if (!worker.own.empty() && worker.api.DeleteCon(worker.handle, worker.own.c_str()) != 0)
            failure = "last deletion failed";
          else if (!worker.Create(worker.prefix + "final"))
            failure = "final creation failed";
          return failure.empty();
        },
        &failure);
  }
  if (worker.handle != 0) worker.api.CloseDev(worker.handle);
  FreeLibrary(module);
  if (!ok) std::fprintf(stderr, "worker %d: %s\n", index, failure.c_str());
  return ok ? 0 : 1;
}
