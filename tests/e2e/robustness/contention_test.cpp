// Eight processes run 200 mixed token-layer operations each on one token
// through devsvc.exe: none may deadlock or fail, the token lock must be free
// afterwards, and the container directory must hold exactly the one final
// container of each worker. In the 64-bit build every other worker is the
// 32-bit build's program (VEL_WIN32_BIN names its folder) with the 32-bit
// module: both kinds take the one token lock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/robustness/token_api.h"

namespace {
constexpr int kWorkers = 8;
constexpr int kOperations = 200;
// Far beyond what the run takes; reaching it means a worker hangs.
constexpr DWORD kDeadlockLimitMs = 10 * 60 * 1000;
constexpr char kDeviceName[] = "VEL USB Token 0";

// This build's folder, or for every other worker the 32-bit build's, when given.
std::wstring WorkerFolder(int index) {
  const char* win32Bin = std::getenv("VEL_WIN32_BIN");
  if (win32Bin == nullptr || index % 2 == 0) return vel::e2e::ProgramDirectory();
  return std::wstring(win32Bin, win32Bin + std::strlen(win32Bin)) + L"\\";
}

HANDLE StartWorker(int index) {
  std::wstring line = L"\"" + WorkerFolder(index) + L"contention_worker.exe\" " +
                      std::to_wstring(index) + L" " + std::to_wstring(kOperations);
  // The workers' reasons for failing go to the test's own error output.
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

std::map<std::string, int> ListedContainers(const vel::e2e::TokenApi& api, DeviceHandle handle) {
  std::map<std::string, int> listed;
  char name[vel::kContainerNameSize + 1] = {};
  int result = api.ListContainer(handle, 1, name, nullptr);
  for (int calls = 0; result == vel::kTokenOk && calls < 16; ++calls) {
    ++listed[name];
    result = api.ListContainer(handle, 0, name, nullptr);
  }
  EXPECT_EQ(result, vel::kTokenEndOfList);
  return listed;
}

TEST(ContentionTest, EightProcessesShareOneTokenWithoutLossOrDeadlock) {
  if (sizeof(void*) == 8) {
    ASSERT_NE(std::getenv("VEL_WIN32_BIN"), nullptr) << "the 32-bit workers' folder";
  }
  vel::e2e::DevsvcProcess service;
  ASSERT_TRUE(service.Start());
  // The first lock creates the named mutex; this process keeps it in being,
  // so that its state can be read once the workers are gone.
  HMODULE module = nullptr;
  vel::e2e::TokenApi api{};
  ASSERT_TRUE(vel::e2e::LoadTokenApi(&module, &api));
  ASSERT_EQ(api.Lock(), 1);
  api.Unlock();

  const auto start = std::chrono::steady_clock::now();
  std::vector<HANDLE> workers;
  for (int i = 0; i < kWorkers; ++i) {
    HANDLE worker = StartWorker(i);
    ASSERT_NE(worker, nullptr) << "worker " << i << " not started: " << GetLastError();
    workers.push_back(worker);
  }
  const DWORD waited = WaitForMultipleObjects(kWorkers, workers.data(), TRUE, kDeadlockLimitMs);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < kWorkers; ++i) {
    if (waited == WAIT_TIMEOUT) TerminateProcess(workers[i], 1);
    DWORD code = 1;
    GetExitCodeProcess(workers[i], &code);
    EXPECT_EQ(code, 0u) << "worker " << i;
    CloseHandle(workers[i]);
  }
  ASSERT_NE(waited, WAIT_TIMEOUT) << "a worker still runs after " << kDeadlockLimitMs << " ms";
  std::cout << "contention: " << kWorkers << " processes x " << kOperations << " operations in "
            << seconds << " s (" << kWorkers * kOperations / seconds << " operations/s)\n";

  // Nobody holds the lock now, and no worker left it abandoned.
  HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, L"Vel_Ka_USBMutexObject");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  ReleaseMutex(mutex);
  CloseHandle(mutex);

  DeviceHandle handle = 0;
  api.OpenDev(kDeviceName, sizeof kDeviceName - 1, &handle);
  ASSERT_NE(handle, 0u);
  std::map<std::string, int> expected;
  for (int i = 0; i < kWorkers; ++i) expected[vel::e2e::WorkerPrefix(i) + "final"] = 1;
  EXPECT_EQ(ListedContainers(api, handle), expected);
  api.CloseDev(handle);
  FreeLibrary(module);
}
}  // namespace
