// The token pulled between any two APDUs of each token operation: row k
// removes it once it has answered the operation's k-th APDU (row 0 before the
// first); the last row runs undisturbed and checks the APDU count of the table.
#include <gtest/gtest.h>

#include "tests/e2e/faults/row_fixture.h"

namespace vel::e2e {
namespace {
class GapTest : public FaultRow<::testing::TestWithParam<int>> {
 protected:
  void RunGap(const Operation& op) {
    const int gap = GetParam();
    ASSERT_TRUE(op.prepare(rig_)) << op.name << ": preparation failed";
    rig_.ClearTrace();
    const bool undisturbed = gap == op.apdus;
    if (!undisturbed) {
      ASSERT_EQ(rig_.Control(gap == 0 ? "remove 0" : "remove-after " + std::to_string(gap)),
                "ok");
    }
    rig_.SetStage("running the operation");
    const int result = RunBounded(rig_, [&] { return op.run(rig_); });
    rig_.SetStage("counting the APDUs");
    EXPECT_EQ(rig_.ApdusTraced(), gap) << op.name << ": APDUs the token answered";
    if (undisturbed) {
      EXPECT_EQ(result, 0) << op.name;
      if (op.done != nullptr) {
        EXPECT_TRUE(op.done(rig_)) << op.name;
      }
      EXPECT_EQ(op.misread(rig_), "");
      // Without a re-insertion the context check keeps the PIN cached.
      rig_.TouchContext(context_);
      EXPECT_EQ(rig_.Api().ClearPin(kTokenSerial), 0);
      return;
    }
    if (gap >= op.completedAfter) {
      // The operation was through: its clean-up failed, the result stands.
      EXPECT_EQ(result, 0) << op.name << " with the token pulled after APDU " << gap;
      ExpectPinForgottenAfterReinsertion();
      EXPECT_EQ(op.misread(rig_), "");
      return;
    }
    ASSERT_EQ(result, -1) << op.name << " with the token pulled after APDU " << gap;
    ExpectPinForgottenAfterReinsertion();
    ExpectConsistentAndRecoverable(op);
  }
};

std::string GapName(int gap, int apdus) {
  return gap == apdus ? "undisturbed" : "after_apdu_" + std::to_string(gap);
}

#define VEL_GAP_TABLE(Suite, operation)                                                 \
  class Suite : public GapTest {};                                                      \
  TEST_P(Suite, TokenPulled) { RunGap(operation); }                                     \
  INSTANTIATE_TEST_SUITE_P(Gaps, Suite, ::testing::Range(0, (operation).apdus + 1),   \
                           [](const ::testing::TestParamInfo<int>& info) {              \
                             return GapName(info.param, (operation).apdus);             \
                           })

VEL_GAP_TABLE(ContainerCreationGaps, kContainerCreation);
VEL_GAP_TABLE(ContainerDeletionGaps, kContainerDeletion);
VEL_GAP_TABLE(CertificateWritingGaps, kCertificateWriting);
VEL_GAP_TABLE(CertificateRewritingGaps, kCertificateRewriting);
VEL_GAP_TABLE(KeyGenerationGaps, kKeyGeneration);
VEL_GAP_TABLE(KeyImportGaps, kKeyImport);
VEL_GAP_TABLE(KeyReimportGaps, kKeyReimport);
VEL_GAP_TABLE(SigningGaps, kSigning);
VEL_GAP_TABLE(DecryptionGaps, kDecryption);
VEL_GAP_TABLE(ProviderSigningGaps, kProviderSigning);
VEL_GAP_TABLE(ProviderDecryptionGaps, kProviderDecryption);
}  // namespace
}  // namespace vel::e2e
