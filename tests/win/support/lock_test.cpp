// The token lock on the named mutex: contention between processes, the wait
// limit, abandoned holders, nesting per thread, and the creator's handle.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <string>
#include <thread>
#include <vector>

#include "support/errors.h"
#include "support/lock.h"

namespace {
constexpr wchar_t kMutexName[] = L"Vel_Ka_USBMutexObject";
// Limits the wait for the helper to take the lock and, separately, each wait for it to end, so a
// stuck helper fails a test instead of hanging the run.
constexpr DWORD kStartWaitMs = 20000;

// The lock is free for a thread other than the caller's (which then lets go again).
bool FreeForAnotherThread() {
  // Stays false when the mutex cannot be opened, so a missing mutex counts as not free.
  bool free = false;
  // A Windows mutex belongs to a thread and its owner can take it again at once, so asking from
  // the calling thread would prove nothing.
  std::thread other([&free] {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kMutexName);
    if (mutex == nullptr) return;
    const DWORD waited = WaitForSingleObject(mutex, 0);
    // An abandoned wait grants ownership just as a normal one does, so it counts as free and has
    // to be released too.
    free = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (free) ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  other.join();
  return free;
}

// A run of win_lock_holder, with the events it signals and waits for.
class Holder {
 public:
  Holder(const std::wstring& mode, DWORD holdMs) {
    const std::wstring base = L"vel_lock_test_" + std::to_wstring(GetCurrentProcessId());
    for (HANDLE* event : {&held_, &released_, &release_, &exit_}) *event = nullptr;
    // The helper only opens these events and exits with 2 if one is missing, so all four must
    // exist before it starts. They are manual-reset: once set they stay set, and HasReleased can
    // look without consuming the signal. The process id in the name keeps parallel runs apart.
    held_ = CreateEventW(nullptr, TRUE, FALSE, (base + L"_held").c_str());
    released_ = CreateEventW(nullptr, TRUE, FALSE, (base + L"_released").c_str());
    release_ = CreateEventW(nullptr, TRUE, FALSE, (base + L"_release").c_str());
    exit_ = CreateEventW(nullptr, TRUE, FALSE, (base + L"_exit").c_str());
    // The path is quoted because it may hold spaces. The string is not const because
    // CreateProcessW may write into the command line it is given.
    std::wstring command = L"\"" + HelperPath() + L"\" " + base + L" " + mode + L" " +
                           std::to_wstring(holdMs);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process_)) {
      CloseHandle(process_.hThread);
    }
  }
  ~Holder() {
    // Sets both events so that the helper gets out of whichever wait it is in, in either mode.
    // Only one that still does not end is terminated.
    SetEvent(release_);
    SetEvent(exit_);
    if (process_.hProcess != nullptr) {
      if (WaitForSingleObject(process_.hProcess, kStartWaitMs) != WAIT_OBJECT_0)
        TerminateProcess(process_.hProcess, 1);
      CloseHandle(process_.hProcess);
    }
    for (HANDLE event : {held_, released_, release_, exit_})
      if (event != nullptr) CloseHandle(event);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // True once the other process holds the lock.
  bool WaitUntilHeld() const {
    if (process_.hProcess == nullptr) return false;
    // Watching the process as well ends the wait at once when the helper exits early. That gives
    // WAIT_OBJECT_0 + 1, which counts as not held.
    HANDLE either[] = {held_, process_.hProcess};
    return WaitForMultipleObjects(2, either, FALSE, kStartWaitMs) == WAIT_OBJECT_0;
  }
  bool HasReleased() const { return WaitForSingleObject(released_, 0) == WAIT_OBJECT_0; }
  bool IsRunning() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  void Release() const { SetEvent(release_); }
  // Sets only the exit event. A helper still in its hold wait does not see it until that wait
  // ends, so call Release first unless the hold time is known to be over.
  DWORD ExitCode() const {
    SetEvent(exit_);
    WaitForSingleObject(process_.hProcess, kStartWaitMs);
    DWORD code = 1;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  static std::wstring HelperPath() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring own(path, length);
    return own.substr(0, own.find_last_of(L"\\/") + 1) + L"win_lock_holder.exe";
  }

  HANDLE held_, released_, release_, exit_;
  // Zeroed so that hProcess is null when the start fails; WaitUntilHeld and the destructor test
  // for that.
  PROCESS_INFORMATION process_{};
};

// This process creates the mutex (and so keeps it) before another one uses it.
void CreateTheMutexHere() {
  // A failed ASSERT here leaves only this function; the calling test goes on.
  ASSERT_EQ(LockUKey(), 1);
  ASSERT_NE(UnlockUKey(), 0);
}

TEST(TokenLock, ASecondProcessWaitsUntilTheHolderReleases) {
  CreateTheMutexHere();
  Holder holder(L"hold", 1500);
  ASSERT_TRUE(holder.WaitUntilHeld());
  // Nobody calls Release, so this take blocks until the helper's 1500 ms are over. The helper sets
  // its released event before it unlocks, so finding it set afterwards shows that the take really
  // waited.
  ASSERT_EQ(LockUKey(), 1);
  EXPECT_TRUE(holder.HasReleased());
  // Released, not abandoned: the holder is still alive.
  EXPECT_TRUE(holder.IsRunning());
  EXPECT_NE(UnlockUKey(), 0);
  EXPECT_EQ(holder.ExitCode(), 0u);
}

TEST(TokenLock, AHolderBeyondTheWaitLimitMakesTheTakeBusy) {
  CreateTheMutexHere();
  // The 60000 ms hold has to outlast the lock's own wait limit, or the take below would succeed.
  Holder holder(L"hold", 60000);
  ASSERT_TRUE(holder.WaitUntilHeld());
  // Cleared so that the busy code checked below can only come from this LockUKey call.
  SetLastError(0);
  EXPECT_EQ(LockUKey(), 0);
  EXPECT_EQ(GetLastError(), vel::kErrorBusy);
  // Without this the helper would stay in its 60-second hold, longer than ExitCode waits.
  holder.Release();
  EXPECT_EQ(holder.ExitCode(), 0u);
}

TEST(TokenLock, AHolderThatEndsWithoutReleasingFreesTheLock) {
  CreateTheMutexHere();
  Holder holder(L"abandon", 0);
  ASSERT_TRUE(holder.WaitUntilHeld());
  // In abandon mode this does not unlock anything: it lets the process end while it owns the
  // mutex. LockUKey must report such an inherited mutex as an ordinary success.
  holder.Release();
  EXPECT_EQ(LockUKey(), 1);
  EXPECT_NE(UnlockUKey(), 0);
  EXPECT_TRUE(FreeForAnotherThread());
}

TEST(TokenLock, NestsPerThread) {
  ASSERT_EQ(LockUKey(), 1);
  ASSERT_EQ(LockUKey(), 1);
  EXPECT_NE(UnlockUKey(), 0);
  // After two takes and one release the thread still owns the mutex; only the second release frees
  // it. A third has nothing to give back and returns the not-owner code.
  EXPECT_FALSE(FreeForAnotherThread());
  EXPECT_NE(UnlockUKey(), 0);
  EXPECT_TRUE(FreeForAnotherThread());
  EXPECT_EQ(UnlockUKey(), static_cast<int>(vel::kErrorNotOwner));
}

TEST(TokenLock, ReleaseWithoutAHoldFailsAndLeavesTheHolderAlone) {
  ASSERT_EQ(LockUKey(), 1);
  int result = 0;
  std::thread other([&result] { result = UnlockUKey(); });
  other.join();
  EXPECT_EQ(result, static_cast<int>(vel::kErrorNotOwner));
  EXPECT_FALSE(FreeForAnotherThread());
  EXPECT_NE(UnlockUKey(), 0);
}

TEST(TokenLock, TheCreatorKeepsTheMutexAliveForItsUserSystemAndAdministrators) {
  // A named mutex lives while a handle to it is open, and the creator keeps its handle. An earlier
  // take in this same process would therefore also fail this check, so the test needs a fresh
  // process.
  ASSERT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, kMutexName), nullptr)
      << "no other process may hold the token mutex while this test runs";
  ASSERT_EQ(LockUKey(), 1);
  ASSERT_NE(UnlockUKey(), 0);
  // Opening succeeds after the unlock only because the creator's handle is still there.
  // READ_CONTROL is the right needed to read the DACL.
  HANDLE mutex = OpenMutexW(READ_CONTROL | SYNCHRONIZE, FALSE, kMutexName);
  ASSERT_NE(mutex, nullptr);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // A null DACL would let everyone in, which is different from an empty one.
  ASSERT_NE(dacl, nullptr);
  // Exactly the process's user, SYSTEM and the Administrators are let in.
  std::vector<std::vector<BYTE>> expected;
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // The SID is written behind the TOKEN_USER structure in the same buffer, hence the extra room
  // and the alignment.
  alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD userSize = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &userSize));
  CloseHandle(token);
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  expected.emplace_back(static_cast<BYTE*>(userSid),
                        static_cast<BYTE*>(userSid) + GetLengthSid(userSid));
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    // Capacity on the way in, real length on the way out; the resize drops the unused tail so that
    // the byte comparison can match.
    DWORD size = static_cast<DWORD>(sid.size());
    ASSERT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
    sid.resize(size);
    expected.push_back(sid);
  }
  std::vector<std::vector<BYTE>> granted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    BYTE* sid = reinterpret_cast<BYTE*>(&allowed->SidStart);
    granted.emplace_back(sid, sid + GetLengthSid(sid));
  }
  // The order counts as well: user, SYSTEM, Administrators. An extra or repeated allow entry fails
  // too.
  EXPECT_EQ(granted, expected);
  // The DACL points into this descriptor, so it is freed only after the last entry has been read.
  LocalFree(descriptor);
  CloseHandle(mutex);
}
}  // namespace
