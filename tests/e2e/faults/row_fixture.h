// The start of every row of the fault table: the rig up, the anchor
// container on the token, a provider context bound to it and the PIN cached.
#pragma once
#include <gtest/gtest.h>

#include "tests/e2e/faults/operations.h"

namespace vel::e2e {
template <typename Base = ::testing::Test>
class FaultRow : public Base {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(rig_.Start(&why)) << why;
    ASSERT_EQ(rig_.Api().CreateCon(rig_.Token(), kAnchor, nullptr), 0);
    context_ = rig_.AcquireAnchor();
    ASSERT_NE(context_, 0u) << "acquisition failed: " << GetLastError();
    ASSERT_EQ(rig_.CachePin(), 0);
    rig_.SetStage("preparing the operation");
  }
  void TearDown() override {
    rig_.SetStage("releasing the context");
    if (context_ != 0) rig_.Api().ReleaseContext(context_, 0);
  }

  // The token pulled and put back: the context's next check re-opens it, and
  // the PIN cached before must be gone with that.
  void ExpectPinForgottenAfterReinsertion() {
    rig_.SetStage("re-inserting the token");
    ASSERT_TRUE(rig_.Reinsert());
    rig_.TouchContext(context_);
    EXPECT_EQ(rig_.Api().ClearPin(kTokenSerial), -1) << "the cached PIN outlived the re-insertion";
  }

  // The token reads as before or after the operation and a context is
  // acquired on it; then the operation, run again where it has not taken
  // effect, succeeds and leaves it as after.
  void ExpectConsistentAndRecoverable(const Operation& op) {
    rig_.SetStage("reading the token back");
    EXPECT_EQ(op.misread(rig_), "") << op.name << " left the token half-written";
    const ProvHandle acquired = rig_.AcquireAnchor();
    EXPECT_NE(acquired, 0u) << "no acquisition after " << op.name << ": " << GetLastError();
    if (acquired != 0) rig_.Api().ReleaseContext(acquired, 0);
    if (op.done != nullptr && op.done(rig_)) return;
    ASSERT_EQ(rig_.CachePin(), 0);
    EXPECT_EQ(RunBounded(rig_, [&] { return op.run(rig_); }), 0) << op.name << " run again";
    EXPECT_EQ(op.misread(rig_), "");
    if (op.done != nullptr) {
      EXPECT_TRUE(op.done(rig_)) << op.name << " run again";
    }
  }

  FaultRig rig_;
  ProvHandle context_ = 0;
};
}  // namespace vel::e2e
