// The token layer under a NoUiScope: nothing is shown, an operation that
// needs the user's answer fails and the scope records it, and what only
// informs the user is left out without changing the outcome.
#include "token/no_ui.h"

#include <string>

#include "card/apdu.h"
#include "support/errors.h"
#include "tests/host/pin/pin_fixture.h"
#include "token/files.h"
#include "token/keyops.h"

namespace vel::test {
namespace {
constexpr std::uint8_t kScratchId[] = {0x0E, 0x01};
constexpr std::uint8_t kCreateIns = 0xE0;

class NoUiTest : public PinTokenTest {
 protected:
  // Creating this file needs the user PIN, which makes it a small probe for the PIN path. The
  // selection is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  int ProtectedCreate() {
    EXPECT_EQ(SelectPath(handle_, kPathApplication, sizeof kPathApplication, nullptr), kSwSuccess);
    return TokenCreateBin(handle_, kScratchId, 16, kFileKindBinary);
  }
  static bool NothingShown() {
    const host::UiScript& ui = host::Ui();
    return ui.pinPrompts.empty() && ui.messages.empty() && ui.deviceDialogs.empty() &&
           ui.waitOpened == 0;
  }
};

TEST(NoUiScope, BansOnlyWhileActiveAndNestedRefusalsCountOutside) {
  EXPECT_TRUE(MayShowUi(UiNeed::Answer));
  {
    const NoUiScope outer(true);
    EXPECT_FALSE(MayShowUi(UiNeed::Notice));
    EXPECT_FALSE(outer.Refused()) << "a notice left out is no refusal";
    {
      const NoUiScope inactive(false);
      EXPECT_FALSE(MayShowUi(UiNeed::Notice)) << "an inactive scope lifted the ban";
    }
    {
      const NoUiScope inner(true);
      EXPECT_FALSE(MayShowUi(UiNeed::Answer));
      // The question was put once, inside the inner scope, yet both scopes have to report it: the
      // caller that opened the outer one must learn of it too.
      EXPECT_TRUE(inner.Refused());
    }
    EXPECT_TRUE(outer.Refused());
  }
  EXPECT_TRUE(MayShowUi(UiNeed::Answer));
  EXPECT_TRUE(MayShowUi(UiNeed::Notice));
  const NoUiScope inactive(false);
  EXPECT_FALSE(inactive.Refused());
}

TEST_F(NoUiTest, WithoutACachedPinTheOperationFailsBeforeItsCommand) {
  // The PIN is queued before the scope opens, so the failure comes from the ban and not from an
  // unanswered dialog. It stays unused and serves the second attempt.
  QueuePins({kUserPin});
  {
    const NoUiScope scope(true);
    EXPECT_EQ(ProtectedCreate(), -1);
    EXPECT_TRUE(scope.Refused());
  }
  EXPECT_TRUE(NothingShown());
  EXPECT_TRUE(CommandsWithIns(kCreateIns).empty());
  // Once the scope is gone the dialog is back.
  EXPECT_EQ(ProtectedCreate(), 0);
  EXPECT_EQ(host::Ui().pinPrompts.size(), 1u);
}

TEST_F(NoUiTest, AWrongCachedPinIsNeitherRetriedNorReported) {
  // From 6 tries, the wrong PIN leaves 5, so a retry question is due and gets refused. From 1 it
  // leaves 0: there is only a notice to drop, and the scope records no refusal.
  const struct {
    const char* name;
    int triesBefore;
    bool refused;  // the retry question needs an answer; the blocked notice does not
  } cases[] = {{"tries left", 6, true}, {"blocked by this try", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::ResetUi();
    SetTriesLeft(c.triesBefore);
    // The wrong PIN is put straight into the cache, as a successful verification could not leave
    // one there.
    ASSERT_EQ(PinCacheStore(kFirstSerial, kWrongPin, 6), 0);
    // A right PIN and an OK are waiting, so a dialog that slipped through would let the creation
    // succeed and the test fail.
    QueuePins({kUserPin});
    QueueButtons({kButtonOk});
    const NoUiScope scope(true);
    EXPECT_EQ(ProtectedCreate(), -1);
    EXPECT_EQ(scope.Refused(), c.refused);
    EXPECT_TRUE(NothingShown());
  }
}

TEST_F(NoUiTest, WithACachedPinGenerationRunsWithoutTheWaitWindow) {
  const ContainerRecord record = CreateContainer("quiet");
  ASSERT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  const NoUiScope scope(true);
  EXPECT_EQ(TokenGenKeyPair(handle_, record.SignPublic.Path, record.SignPublic.Length,
                            record.SignPrivate.Path, record.SignPrivate.Length,
                            record.SignKeyNumber),
            0);
  // The wait window only informs, so leaving it out does not count as a refusal.
  EXPECT_FALSE(scope.Refused());
  EXPECT_TRUE(NothingShown());
  EXPECT_TRUE(File(FileIdOf(record.SignPublic)).has_value());
}

TEST_F(NoUiTest, AFullContainerDirectoryFailsWithoutItsMessage) {
  // Eight containers fill the directory. They are created before the scope opens, so the ban
  // applies to the ninth alone.
  for (int i = 0; i < 8; ++i) CreateContainer(("full" + std::to_string(i)).c_str());
  const NoUiScope scope(true);
  ContainerRecord record{};
  EXPECT_EQ(Vel_TokenCreateCon(handle_, "ninth", &record), kNteNoMemory);
  EXPECT_FALSE(scope.Refused());
  EXPECT_TRUE(NothingShown());
}
}  // namespace
}  // namespace vel::test
