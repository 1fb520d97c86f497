// The PIN loop against a simulated token: what the user is told after a wrong
// or blocked PIN, the retry limit, verification and the user PIN change.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "card/apdu.h"
#include "platform/host/host_system.h"
#include "token/files.h"
#include "token/identity.h"
#include "token/keyops.h"
#include "token/pin_use.h"
#include "tests/host/pin/pin_fixture.h"

namespace vel::test {
namespace {
constexpr std::uint8_t kScratchId[] = {0x0E, 0x01};

class PinLoopTest : public PinTokenTest {
 protected:
  // A PIN-protected file creation in the application directory.
  int ProtectedCreate() {
    EXPECT_EQ(SelectPath(handle_, kPathApplication, sizeof kPathApplication, nullptr), kSwSuccess);
    return TokenCreateBin(handle_, kScratchId, 16, kFileKindBinary);
  }
};

TEST_F(PinLoopTest, AWrongPinTellsTheTriesLeftAndTheButtonDecides) {
  struct Case {
    const char* name;
    int triesBefore;
    int button;
    int result;
    int prompts;
    std::wstring text;
    MessageIcon icon;
  };
  const Case cases[] = {
      {"ok retries", 6, kButtonOk, 0, 2,
       L"Enter wrong orginal password. \rYou have 5 chance(s) still.", MessageIcon::None},
      {"cancel fails", 6, kButtonCancel, -1, 1,
       L"Enter wrong orginal password. \rYou have 5 chance(s) still.", MessageIcon::None},
      {"locked, ok", 1, kButtonOk, -1, 1,
       L"The password is locked, please contact the administrators.", MessageIcon::Error},
      {"locked, cancel", 1, kButtonCancel, -1, 1,
       L"The password is locked, please contact the administrators.", MessageIcon::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::ResetUi();
    WipePinCache();
    SetTriesLeft(c.triesBefore);
    QueuePins({kWrongPin, kUserPin});
    QueueButtons({c.button});
    EXPECT_EQ(ProtectedCreate(), c.result);
    EXPECT_EQ(static_cast<int>(host::Ui().pinPrompts.size()), c.prompts);
    ASSERT_EQ(host::Ui().messages.size(), 1u);
    const host::ShownMessage& shown = host::Ui().messages[0];
    EXPECT_EQ(shown.caption, L"Prompt");
    EXPECT_EQ(shown.text, c.text);
    EXPECT_EQ(shown.buttons, MessageButtons::OkCancel);
    EXPECT_EQ(shown.icon, c.icon);
    EXPECT_EQ(shown.owner, host::Ui().foreground);
    if (c.result == 0) {
      ASSERT_EQ(TokenDeleteBin(handle_, kScratchId), 0);  // the cached PIN serves it
    }
  }
}

TEST_F(PinLoopTest, SixWrongPinsConfirmedWithOkFailAfterTheSixthRun) {
  QueuePins(std::vector<std::string>(7, kWrongPin));
  EXPECT_EQ(ProtectedCreate(), -1);
  EXPECT_EQ(host::Ui().pinPrompts.size(), 6u);
  EXPECT_EQ(host::Ui().messages.size(), 6u);
  EXPECT_EQ(TriesLeft(), 4);
  EXPECT_FALSE(File(0x0E01).has_value());
}

TEST_F(PinLoopTest, ACancelledOrEmptyPinNeverReachesTheToken) {
  host::Ui().pinAnswers.push_back({0, ""});
  host::Ui().pinAnswers.push_back({1, ""});
  for (int run = 0; run < 2; ++run) {
    Service().ClearTrace();
    EXPECT_EQ(ProtectedCreate(), -1);
    EXPECT_TRUE(CommandsWithIns(0xE0).empty());
    // No session of the user PIN was even begun (MANAGE SECURITY ENVIRONMENT for reference 1).
    for (const Bytes& command : CommandsWithIns(0x22)) EXPECT_NE(command[7], kKeyRefUser);
  }
  EXPECT_EQ(TriesLeft(), 10);
}

// Under a scope the cache serves as its use says: Ask asks although the PIN
// is cached, and the PIN typed serves the operation's later steps; Given
// serves even a private-key operation once CachedPinUsable is clear; a scope
// tells whether the user typed a PIN the token took.
TEST_F(PinLoopTest, TheCachedPinServesAsTheScopeSays) {
  ASSERT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  {
    const CachedPinScope ask(CachedPinUse::Ask);
    QueuePins({kUserPin});
    EXPECT_EQ(ProtectedCreate(), 0);
    EXPECT_EQ(host::Ui().pinPrompts.size(), 1u);
    EXPECT_TRUE(ask.PinTyped());
    EXPECT_EQ(TokenDeleteBin(handle_, kScratchId), 0);
    EXPECT_EQ(host::Ui().pinPrompts.size(), 1u) << "the typed PIN serves the next step";
  }
  {
    const CachedPinScope ask(CachedPinUse::Ask);
    host::Ui().pinAnswers.push_back({0, ""});
    EXPECT_EQ(ProtectedCreate(), -1);
    EXPECT_FALSE(ask.PinTyped());
  }
  host::ResetUi();
  {
    const CachedPinScope given(CachedPinUse::Given);
    EXPECT_EQ(TokenConfirmUserPin(handle_), 0);
    EXPECT_FALSE(given.PinTyped());
  }
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
  EXPECT_EQ(ProtectedCreate(), 0) << "outside any scope the loop's rule serves the cache";
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
}

TEST_F(PinLoopTest, VerifiedUserPinIsCachedProtectedAndServesTheNextOperation) {
  EXPECT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  const auto* bytes = reinterpret_cast<const char*>(PinCache);
  const std::string pin(kUserPin);
  EXPECT_EQ(std::search(bytes, bytes + sizeof PinCache, pin.begin(), pin.end()),
            bytes + sizeof PinCache);
  EXPECT_STREQ(PinCache[0].Serial, kFirstSerial);
  EXPECT_EQ(ProtectedCreate(), 0);
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
}

TEST_F(PinLoopTest, AFailedVerificationForgetsTheCachedPin) {
  ASSERT_EQ(PinCacheStore(kFirstSerial, kUserPin, 6), 0);
  EXPECT_EQ(Vel_ToKenVerifyUser(handle_, kWrongPin, 6), -1);
  EXPECT_EQ(TriesLeft(), 9);
  char pin[kPinFieldSize];
  EXPECT_EQ(PinCacheLookup(kFirstSerial, pin), -1);
}

TEST_F(PinLoopTest, AnOverlongPinIsRefusedBeforeAnyTokenCommand) {
  const std::string tooLong(kPinMaxLength + 1, '1');
  Service().ClearTrace();
  EXPECT_EQ(Vel_ToKenVerifyUser(handle_, tooLong.c_str(), static_cast<int>(tooLong.size())), -1);
  EXPECT_TRUE(Service().Trace().empty());
  EXPECT_EQ(PinCache[0].Serial[0], '\0');
}

// The byte is marked before the change and put back as it was when the
// change fails, so that the issued PIN is still reported as in use.
TEST_F(PinLoopTest, AFailedUserPinChangePutsTheDefaultPinByteBack) {
  struct Case {
    const char* oldPin;
    std::uint8_t byteBefore;
    bool changed;
    std::uint8_t byteAfter;
  };
  for (const Case& c : {Case{kWrongPin, 0, false, 0}, Case{kWrongPin, 1, false, 1},
                        Case{kUserPin, 0, true, 1}}) {
    SCOPED_TRACE(testing::Message() << c.oldPin << " from " << int{c.byteBefore});
    WithToken([&](sim::SimToken& token) {
      std::vector<std::uint8_t> flags = *token.FileContent(0x1F01);
      flags[0] = c.byteBefore;
      token.SetFileContent(0x1F01, flags);
    });
    const auto before = *File(0x1F01);
    const int result = Vel_ToKenChangeUser(handle_, c.oldPin, 6, "654321", 6);
    EXPECT_EQ(result == 0, c.changed) << std::hex << result;
    auto expected = before;
    expected[0] = c.byteAfter;
    EXPECT_EQ(*File(0x1F01), expected);
    EXPECT_EQ(Vel_IsDefaultPin(handle_), c.byteAfter == 0 ? 1 : 0);
  }
  EXPECT_EQ(Vel_ToKenVerifyUser(handle_, "654321", 6), 0);
}

// A user PIN the dialog cannot take (6 to 15 characters) would lock the user
// out of every dialog: the change and the rewrite refuse it unsent.
TEST_F(PinLoopTest, NewUserPinsOutsideSixToFifteenAreRefusedUnsent) {
  const std::string tooShort(5, '7');
  const std::string tooLong(16, '7');
  for (const std::string& pin : {tooShort, tooLong}) {
    SCOPED_TRACE(pin.size());
    const int length = static_cast<int>(pin.size());
    Service().ClearTrace();
    EXPECT_EQ(Vel_ToKenChangeUser(handle_, kUserPin, 6, pin.c_str(), length), -1);
    EXPECT_EQ(Velxe_ReloadPin(handle_, kKeyRefUser, kUserPin, 6, 0, pin.c_str(), length), -1);
    EXPECT_TRUE(Service().Trace().empty());
  }
  // Verification keeps taking whatever the token holds.
  EXPECT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  const std::string fifteen(15, '8');
  EXPECT_EQ(Vel_ToKenChangeUser(handle_, kUserPin, 6, fifteen.c_str(), 15), 0);
  EXPECT_EQ(Vel_ToKenVerifyUser(handle_, fifteen.c_str(), 15), 0);
}

// The rewrite of another PIN is bound by its command alone, not by the
// cache's 31 characters (the simulated token holds PINs of up to 32).
TEST_F(PinLoopTest, ARewrittenSecurityOfficerPinMayBeLongerThanTheCacheHolds) {
  const std::string longPin(32, 'S');
  EXPECT_EQ(Velxe_ReloadPin(handle_, 2, "12345678", 8, 0, longPin.c_str(), 32), 0x9000);
  EXPECT_EQ(Vel_ToKenVerifySo(handle_, longPin.c_str(), 32), 0);
  const std::string beyondTheCommand(243, 'S');
  Service().ClearTrace();
  EXPECT_EQ(Velxe_ReloadPin(handle_, 2, longPin.c_str(), 32, 0, beyondTheCommand.c_str(), 243), -1);
  EXPECT_TRUE(Service().Trace().empty());
}

// The PIN proof's answer must be the token's: an answer whose MAC fails, or a
// bare 90 00 from whoever sits on the channel, proves nothing and caches nothing.
TEST_F(PinLoopTest, AnUnauthenticatedPinProofAnswerIsAFailureAndCachesNothing) {
  const struct {
    const char* name;
    std::function<void(Bytes&)> edit;
  } forgeries[] = {
      {"one MAC bit flipped", [](Bytes& r) { r[r.size() - 3] ^= 0x80; }},
      {"a bare 90 00", [](Bytes& r) { r = {0x90, 0x00}; }},
      {"objects cut", [](Bytes& r) { r.erase(r.begin() + 2, r.end() - 2); }},
  };
  for (const auto& forgery : forgeries) {
    SCOPED_TRACE(forgery.name);
    Transport().SetResponseFilter([&](const Bytes& command, Bytes& response) {
      if (command.size() > 1 && command[0] == 0x0C && command[1] == 0xB0) forgery.edit(response);
    });
    EXPECT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), -1);
    char pin[kPinFieldSize];
    EXPECT_EQ(PinCacheLookup(kFirstSerial, pin), -1);
  }
  Transport().SetResponseFilter(nullptr);
  EXPECT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
}

TEST_F(PinLoopTest, AFailedHostRandomFailsThePinProofBeforeItsCommands) {
  host::SetOsRandomFailure([](std::size_t count) { return count == 32; });
  Service().ClearTrace();
  const int result = Vel_ToKenVerifyUser(handle_, kUserPin, 6);
  host::SetOsRandomFailure(nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(CommandsWithIns(0xB0).empty());
  for (const Bytes& command : CommandsWithIns(0x22))
    EXPECT_NE(command[3], 0x04) << "no PIN-proof environment";
  char pin[kPinFieldSize];
  EXPECT_EQ(PinCacheLookup(kFirstSerial, pin), -1);
}

TEST_F(PinLoopTest, TheSecurityOfficerPinIsVerifiedPlainlyAndUnderSession) {
  for (auto verify : {Vel_ToKenVerifySo, Vel_ToKenVerifySoSm}) {
    EXPECT_EQ(verify(handle_, "12345678", 8), 0);
    EXPECT_EQ(verify(handle_, "87654321", 8), -1);
  }
  EXPECT_EQ(PinCache[0].Serial[0], '\0');
}

TEST_F(PinLoopTest, ARewrittenPinObjectTakesTheNewPin) {
  EXPECT_EQ(Velxe_ReloadPin(handle_, kKeyRefUser, kUserPin, 6, 0, "246810", 6), 0x9000);
  EXPECT_EQ(Vel_ToKenVerifyUser(handle_, "246810", 6), 0);
  EXPECT_NE(Velxe_ReloadPin(handle_, kKeyRefUser, kWrongPin, 6, 0, "135790", 6), 0x9000);
  EXPECT_EQ(Vel_ToKenVerifyUser(handle_, "246810", 6), 0);
}
}  // namespace
}  // namespace vel::test
