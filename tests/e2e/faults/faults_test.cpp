// Bad replies to a signature, the device service killed in the middle of an
// operation, and a lock holder that hangs past the lock's 20 seconds.
#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "tests/e2e/faults/row_fixture.h"

namespace vel::e2e {
namespace {
constexpr DWORD kNteFail = 0x80090020;
constexpr unsigned kLockWaitMs = 20000;

// A reply fault of the service, on the first reply of the signature or on its
// last one (the protected command's), which earlier "delay 0" faults pass by.
// An oversized reply is longer than the pipe carries: the module must drop its
// rest, so that the next exchange reads its own reply.
struct ReplyFault {
  const char* fault;
  bool last;
};

void PrintTo(const ReplyFault& row, std::ostream* out) {
  *out << row.fault << (row.last ? " on the last reply" : " on the first reply");
}

class ReplyFaultTest : public FaultRow<::testing::TestWithParam<ReplyFault>> {};

TEST_P(ReplyFaultTest, SignatureFailsCleanly) {
  const ReplyFault row = GetParam();
  ASSERT_TRUE(kSigning.prepare(rig_));
  for (int i = 1; row.last && i < kSigning.apdus; ++i) {
    ASSERT_EQ(rig_.Control("fault delay 0"), "ok");
  }
  ASSERT_EQ(rig_.Control(std::string("fault ") + row.fault), "ok");
  // A signature that went through would make the next one ask for the PIN.
  ASSERT_EQ(RunBounded(rig_, [&] { return kSigning.run(rig_); }), -1);
  ASSERT_EQ(rig_.Control("remove 0"), "ok");
  ExpectPinForgottenAfterReinsertion();
  ExpectConsistentAndRecoverable(kSigning);
}

std::string ReplyFaultName(const ::testing::TestParamInfo<ReplyFault>& info) {
  std::string name = info.param.fault;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name + (info.param.last ? "_last_reply" : "_first_reply");
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyFaultTest,
                         ::testing::Values(ReplyFault{"short", false}, ReplyFault{"short", true},
                                           ReplyFault{"wrong-length", false},
                                           ReplyFault{"wrong-length", true},
                                           ReplyFault{"garble", false}, ReplyFault{"garble", true},
                                           ReplyFault{"oversized", false},
                                           ReplyFault{"oversized", true},
                                           ReplyFault{"corrupt-mac", false}),
                         ReplyFaultName);

// The service killed while the token's answer to the operation's k-th APDU
// is on its way: the token did the command, the module never hears of it.
struct Kill {
  const Operation* op;
  int apdu;
};

void PrintTo(const Kill& row, std::ostream* out) {
  *out << row.op->name << ", killed on APDU " << row.apdu;
}

class ServiceKillTest : public FaultRow<::testing::TestWithParam<Kill>> {};

TEST_P(ServiceKillTest, OperationFailsAndTheTokenReadsWhole) {
  const Kill row = GetParam();
  const Operation& op = *row.op;
  ASSERT_TRUE(op.prepare(rig_));
  rig_.ClearTrace();
  for (int i = 1; i < row.apdu; ++i) ASSERT_EQ(rig_.Control("fault delay 0"), "ok");
  ASSERT_EQ(rig_.Control("fault delay 30000"), "ok");
  int traced = 0;
  const int result = RunBounded(rig_, [&] { return op.run(rig_); }, 60000, [&] {
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while ((traced = rig_.ApdusTraced()) < row.apdu && GetTickCount64() < deadline) Sleep(10);
    rig_.Service().Stop();
  });
  EXPECT_EQ(traced, row.apdu) << "the APDUs the token had answered when the service went";
  EXPECT_EQ(result, -1) << op.name;
  context_ = 0;  // it went with the module
  std::string why;
  ASSERT_TRUE(rig_.RestartServiceAndModule(&why)) << why;
  ExpectConsistentAndRecoverable(op);
}

std::string KillName(const ::testing::TestParamInfo<Kill>& info) {
  std::string name = info.param.op->name;
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name + "_apdu_" + std::to_string(info.param.apdu);
}

INSTANTIATE_TEST_SUITE_P(Kills, ServiceKillTest,
                         ::testing::Values(Kill{&kContainerCreation, kContainerCreation.apdus},
                                           Kill{&kContainerDeletion, kContainerDeletion.apdus / 2},
                                           Kill{&kCertificateWriting,
                                                kCertificateWriting.apdus - 3},
                                           Kill{&kKeyReimport, kKeyReimport.apdus - 4}),
                         KillName);

using ContextCheckTest = FaultRow<>;

// The token pulled while no operation runs: the context's next check finds it
// gone and tears the context down. Once it is back, a new context on it must
// not find the PIN that was cached before.
TEST_F(ContextCheckTest, PinForgottenWhenTheCheckFindsTheTokenGone) {
  ASSERT_EQ(rig_.Control("remove 0"), "ok");
  rig_.TouchContext(context_);
  rig_.Api().ReleaseContext(context_, 0);
  context_ = 0;
  ASSERT_TRUE(rig_.Reinsert());
  context_ = rig_.AcquireAnchor();
  ASSERT_NE(context_, 0u) << GetLastError();
  rig_.TouchContext(context_);
  EXPECT_EQ(rig_.Api().ClearPin(kTokenSerial), -1) << "the cached PIN outlived the re-insertion";
}

using LockHolderTest = FaultRow<>;

// Another thread holds the token lock and does not let go: an acquisition
// gives up after the lock's 20 seconds with NTE_FAIL, and works once it is free.
TEST_F(LockHolderTest, AcquisitionGivesUpAfterTheLockWait) {
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([&] {
    const int locked = rig_.Api().Lock();
    SetEvent(held);
    WaitForSingleObject(letGo, 2 * kLockWaitMs);
    if (locked == 1) rig_.Api().Unlock();
  });
  ASSERT_EQ(WaitForSingleObject(held, 5000), WAIT_OBJECT_0);

  const ULONGLONG start = GetTickCount64();
  const int error = RunBounded(rig_, [&] {
    ProvHandle context = 0;
    if (rig_.Api().AcquireContext(&context, kAnchor, 0, nullptr)) {
      rig_.Api().ReleaseContext(context, 0);
      return 0;
    }
    return static_cast<int>(GetLastError());
  });
  const ULONGLONG waited = GetTickCount64() - start;
  SetEvent(letGo);
  holder.join();
  EXPECT_EQ(static_cast<DWORD>(error), kNteFail);
  EXPECT_GE(waited, kLockWaitMs - 1000) << "gave up before the lock's wait";

  const ProvHandle context = rig_.AcquireAnchor();
  EXPECT_NE(context, 0u) << "the freed lock is not taken: " << GetLastError();
  if (context != 0) rig_.Api().ReleaseContext(context, 0);
  CloseHandle(held);
  CloseHandle(letGo);
}
}  // namespace
}  // namespace vel::e2e
