// Container creation, search, first container and enumeration against the
// simulated token's container directory.
#include <cstring>
#include <memory>
#include <string>

#include "platform/host/host_ui.h"
#include "support/errors.h"
#include "tests/host/token/token_test.h"
#include "ui/messages.h"

namespace vel::test {
namespace {
// A stored name may fill all 64 bytes of its field, so the caller's buffer needs one byte more for
// the terminator: 64 + 1 = 65.
constexpr int kNameBuffer = kContainerNameSize + 1;

// The name buffer is exactly 65 bytes on the heap, so ASan sees any overrun.
struct NameBuffer {
  // The trailing () zeroes the array, so Text() yields an empty string when no call has filled the
  // buffer yet.
  std::unique_ptr<char[]> bytes{new char[kNameBuffer]()};
  // Reads up to the first zero byte, so a call that filled all 65 bytes without a terminator would
  // make this read past the allocation, which ASan reports.
  std::string Text() const { return bytes.get(); }
};

class ContainerTest : public TokenTest {
 protected:
  // The base SetUp has to come first because the listing call needs handle_. The UI is reset so
  // that a test counting messages starts from none.
  void SetUp() override {
    TokenTest::SetUp();
    host::ResetUi();
    // The second argument 1 restarts the enumeration. The temporary buffer lives until the end of
    // this statement, long enough for the call, and the result does not matter here.
    Vel_TokenListContainer(handle_, 1, NameBuffer().bytes.get(), nullptr);  // cursor to 0
    // Drops the traffic of the setup, the listing above included, so SentApdus() shows only what
    // the test itself causes.
    Transport().Clear();
  }

  void FillAllSlots() {
    for (int i = 0; i < kContainerSlots; ++i) SetSlotName(i, "used" + std::to_string(i));
  }

  // Every name of one enumeration from slot 0, and the result that ended it.
  std::vector<std::string> ListAll(int* endResult) {
    std::vector<std::string> names;
    NameBuffer name;
    int result = Vel_TokenListContainer(handle_, 1, name.bytes.get(), nullptr);
    // A directory has eight slots, so the limit of 20 is reached only if the end is never
    // reported. The loop then stops with kTokenOk in endResult, and a caller expecting
    // kTokenEndOfList fails instead of hanging.
    while (result == kTokenOk && names.size() < 20) {
      names.push_back(name.Text());
      // 0 continues from the cursor that the previous call left, whereas the 1 above starts at
      // slot 0.
      result = Vel_TokenListContainer(handle_, 0, name.bytes.get(), nullptr);
    }
    *endResult = result;
    return names;
  }

  // Looks only at the instruction byte, so it finds plain writes (class 0x00) as well as protected
  // ones (class 0x0C).
  bool AnyUpdateBinarySent() {
    for (const Bytes& apdu : SentApdus())
      if (apdu.size() > 1 && apdu[1] == 0xD6) return true;
    return false;
  }
};

TEST_F(ContainerTest, FullDirectoryShowsTheMessageOnceAndWritesNothing) {
  FillAllSlots();
  const Bytes before = File(kContainerFileId);
  ContainerRecord record = {};

  // All eight slots are taken, so this ninth name has nowhere to go.
  EXPECT_EQ(Vel_TokenCreateCon(handle_, "another", &record), kNteNoMemory);

  const std::wstring caption = LoadUiText(kMsgPrompt);
  const std::wstring text = LoadUiText(kMsgContainersFull);
  // This must be an ASSERT, because the next line takes a reference to messages[0].
  ASSERT_EQ(host::Ui().messages.size(), 1u);
  const host::ShownMessage& shown = host::Ui().messages[0];
  EXPECT_EQ(shown.caption, caption);
  EXPECT_EQ(shown.text, text);
  // If both identifiers loaded the same text, or both an empty one, the two comparisons above
  // would pass even with caption and text swapped.
  EXPECT_NE(shown.caption, shown.text);
  EXPECT_EQ(shown.buttons, MessageButtons::Ok);
  EXPECT_EQ(shown.owner, host::Ui().foreground);
  EXPECT_EQ(File(kContainerFileId), before);
  // The file comparison alone would miss a write that puts back identical bytes; looking at the
  // commands catches that too.
  EXPECT_FALSE(AnyUpdateBinarySent());
}

TEST_F(ContainerTest, NameOf65CharactersIsRefusedWithoutMessage) {
  const Bytes before = File(kContainerFileId);
  // One character over the limit gives the same result code as a full directory. Only the missing
  // message tells the two refusals apart.
  EXPECT_EQ(Vel_TokenCreateCon(handle_, std::string(65, 'n').c_str(), nullptr), kNteNoMemory);
  EXPECT_TRUE(host::Ui().messages.empty());
  EXPECT_EQ(File(kContainerFileId), before);
  EXPECT_FALSE(AnyUpdateBinarySent());
}

TEST_F(ContainerTest, NameOf64CharactersIsStoredWithoutTerminatorFoundAndListed) {
  const std::string name(64, 'L');
  const Bytes before = File(kContainerFileId);
  ASSERT_EQ(Vel_TokenCreateCon(handle_, name.c_str(), nullptr), kTokenOk);

  const Bytes after = File(kContainerFileId);
  // The name field is the last part of the slot. With 64 characters it is filled to the final
  // byte, so no terminator fits and a reader must stop at the field's end.
  EXPECT_EQ(std::string(after.begin() + kNameAt, after.begin() + kSlotBytes), name);
  // Creation changes nothing but the name: the identifiers and key numbers ahead of it in slot 0
  // and all the later slots keep their bytes.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + kNameAt, before.begin()));
  EXPECT_TRUE(std::equal(after.begin() + kSlotBytes, after.end(), before.begin() + kSlotBytes));

  EXPECT_EQ(Vel_TokenFindCon(handle_, name.c_str(), nullptr), kTokenOk);
  // The first 64 characters equal the stored name, so a search that compared just the field's
  // length would wrongly succeed.
  EXPECT_EQ(Vel_TokenFindCon(handle_, (name + "x").c_str(), nullptr), kTokenNotFound);
  // The opposite case: 63 characters that are a prefix of the stored name must not match either.
  EXPECT_EQ(Vel_TokenFindCon(handle_, name.substr(1).c_str(), nullptr), kTokenNotFound);
  int end = 0;
  EXPECT_EQ(ListAll(&end), std::vector<std::string>{name});
  EXPECT_EQ(end, kTokenEndOfList);
}

TEST_F(ContainerTest, SameNameTwiceGivesTwoSlotsAndFindTakesTheLower) {
  // Creation does not look for an existing name, so the second call succeeds and takes the next
  // free slot.
  ASSERT_EQ(Vel_TokenCreateCon(handle_, "twice", nullptr), kTokenOk);
  ASSERT_EQ(Vel_TokenCreateCon(handle_, "twice", nullptr), kTokenOk);
  EXPECT_EQ(SlotName(0), "twice");
  EXPECT_EQ(SlotName(1), "twice");

  ContainerRecord record = {};
  ASSERT_EQ(Vel_TokenFindCon(handle_, "twice", &record), kTokenOk);
  // Offsets 10 and 17 without a slot offset address slot 0; the second "twice" would have its key
  // numbers at kSlotBytes + 10 and kSlotBytes + 17.
  EXPECT_EQ(record.SignKeyNumber, File(kContainerFileId)[10]);
  EXPECT_EQ(record.ExchKeyNumber, File(kContainerFileId)[17]);
}

// The record takes each file's identifier from the slot behind the slot's
// 4-byte prefix; the marker belongs to the caller and stays as it was.
TEST_F(ContainerTest, RecordIsFilledFromTheSlot) {
  Bytes directory = File(kContainerFileId);
  // The third slot is used so that a lookup which forgets the slot offset reads different bytes.
  std::uint8_t* slot = directory.data() + 2 * kSlotBytes;
  // Bytes 0 to 3 are the prefix, three two-byte identifiers follow at 4, 6 and 8, and the first
  // key number 0x77 is at 10. The second group repeats this with identifiers at 11, 13 and 15 and
  // its key number 0x88 at 17. The identifiers and key numbers all differ, so a mix-up of fields
  // shows.
  const std::uint8_t fields[] = {0xA1, 0xA2, 0xA3, 0xA4, 0x01, 0x11, 0x01, 0x12, 0x01,
                                 0x13, 0x77, 0x02, 0x21, 0x02, 0x22, 0x02, 0x23, 0x88};
  std::memcpy(slot, fields, sizeof fields);
  std::memcpy(slot + kNameAt, "third", 5);
  SetFile(kContainerFileId, directory);

  ContainerRecord record = {};
  ContainerPath* paths[] = {&record.SignPublic, &record.SignPrivate, &record.SignCert,
                            &record.ExchPublic, &record.ExchPrivate, &record.ExchCert};
  // The record was zeroed above, so a nonzero value is needed to notice a search that clears the
  // marker.
  for (ContainerPath* path : paths) path->Marker = 2;
  ASSERT_EQ(Vel_TokenFindCon(handle_, "third", &record), kTokenOk);

  // Identifiers are stored high byte first: 0x01 0x11 in the slot is 0x0111, and the full path
  // becomes A1 A2 A3 A4 01 11.
  const std::uint16_t ids[] = {0x0111, 0x0112, 0x0113, 0x0221, 0x0222, 0x0223};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const Bytes expected = {0xA1,
                            0xA2,
                            0xA3,
                            0xA4,
                            static_cast<std::uint8_t>(ids[i] >> 8),
                            static_cast<std::uint8_t>(ids[i])};
    EXPECT_EQ(Bytes(paths[i]->Path, paths[i]->Path + 6), expected);
    EXPECT_EQ(paths[i]->Length, 6);
    EXPECT_EQ(paths[i]->Marker, 2);
  }
  EXPECT_EQ(record.SignKeyNumber, 0x77);
  EXPECT_EQ(record.ExchKeyNumber, 0x88);
}

TEST_F(ContainerTest, CreateTakesTheFirstFreeSlotAndTheListRestartsAfterTheEnd) {
  // Slots 0 and 2 are occupied to leave a gap at 1, which creation must fill rather than append
  // after slot 2.
  SetSlotName(0, "zero");
  SetSlotName(2, "two");
  ASSERT_EQ(Vel_TokenCreateCon(handle_, "one", nullptr), kTokenOk);
  EXPECT_EQ(SlotName(1), "one");

  int end = 0;
  // The order is that of the slots, not of creation: "one" was added last but is listed second.
  EXPECT_EQ(ListAll(&end), (std::vector<std::string>{"zero", "one", "two"}));
  EXPECT_EQ(end, kTokenEndOfList);
  NameBuffer name;
  // Called with 0, not 1: reaching the end has already put the cursor back to slot 0.
  EXPECT_EQ(Vel_TokenListContainer(handle_, 0, name.bytes.get(), nullptr), kTokenOk);
  EXPECT_EQ(name.Text(), "zero");
}

TEST_F(ContainerTest, ListEndsAfterTheEighthSlotOnATokenThatAnswersBeyond) {
  // With the file doubled in size, a read of slot index 8 would succeed. The end of the list must
  // therefore come from the slot count, not from a read error.
  Bytes directory = File(kContainerFileId);
  directory.resize(2 * directory.size(), 0);
  std::memcpy(directory.data() + 7 * kSlotBytes + kNameAt, "last", 4);
  std::memcpy(directory.data() + 8 * kSlotBytes + kNameAt, "beyond", 6);
  SetFile(kContainerFileId, directory);

  int end = 0;
  // Slots 0 to 6 have no name and are skipped without ending the list.
  EXPECT_EQ(ListAll(&end), std::vector<std::string>{"last"});
  EXPECT_EQ(end, kTokenEndOfList);
}

TEST_F(ContainerTest, FailedSelectionLeavesTheCursorAlone) {
  SetSlotName(0, "zero");
  SetSlotName(1, "one");
  NameBuffer name;
  ASSERT_EQ(Vel_TokenListContainer(handle_, 1, name.bytes.get(), nullptr), kTokenOk);
  // The cursor is at slot 1 now. Had the failed call moved it, the next one would miss "one".
  Transport().QueueFailure();
  EXPECT_EQ(Vel_TokenListContainer(handle_, 0, name.bytes.get(), nullptr), kTokenFailed);
  ASSERT_EQ(Vel_TokenListContainer(handle_, 0, name.bytes.get(), nullptr), kTokenOk);
  EXPECT_EQ(name.Text(), "one");
}

TEST_F(ContainerTest, FailingTokenGivesMinusOne) {
  Transport().QueueFailure();
  EXPECT_EQ(Vel_TokenFindCon(handle_, "any", nullptr), kTokenFailed);
  Transport().QueueFailure();
  EXPECT_EQ(Vel_TokenCreateCon(handle_, "any", nullptr), kTokenFailed);
  NameBuffer name;
  Transport().QueueFailure();
  EXPECT_EQ(TokenPeekContainer(handle_, 1, name.bytes.get()), kTokenFailed);
  EXPECT_TRUE(host::Ui().messages.empty());
}

TEST_F(ContainerTest, ContainerRecordIsWrittenOnlyUnderTheFixedKeySession) {
  ASSERT_EQ(Vel_TokenCreateCon(handle_, "keyed", nullptr), kTokenOk);
  const std::vector<Bytes> apdus = SentApdus();
  int fixedKeyEnvironment = -1;
  int sessionStart = -1;
  int update = -1;
  // Each index keeps the last match, and -1 means that the command was not seen. The checks after
  // the loop compare these positions to prove the order: environment, session start, write.
  for (int i = 0; i < static_cast<int>(apdus.size()); ++i) {
    if (StartsWith(apdus[i], {0x00, 0x22, 0xF1, 0x05, 0x03, 0x95, 0x01, 0x03}))
      fixedKeyEnvironment = i;
    if (StartsWith(apdus[i], {0x00, 0x22, 0xF1, 0x00, 0x0E, 0x95, 0x01, 0x03, 0x94, 0x09, 0x02}))
      sessionStart = i;
    if (apdus[i].size() > 1 && apdus[i][1] == 0xD6) {
      EXPECT_EQ(update, -1) << "one chunk of 128 bytes";
      EXPECT_EQ(apdus[i][0], 0x0C) << "the write is protected";
      EXPECT_EQ(apdus[i][2], 0x00);
      update = i;
    }
  }
  ASSERT_GE(fixedKeyEnvironment, 0);
  EXPECT_GT(sessionStart, fixedKeyEnvironment);
  // The write must follow the session start, and the command directly before it must be the
  // challenge, with nothing in between.
  ASSERT_GT(update, sessionStart);
  EXPECT_TRUE(StartsWith(apdus[update - 1], {0x00, 0x84, 0x00, 0x00, 0x08}))
      << "a fresh challenge before the chunk";
  EXPECT_EQ(SlotName(0), "keyed");
}

TEST_F(ContainerTest, APeekGivesTheNextNameAndLeavesTheCursorWhereItIs) {
  NameBuffer name;
  EXPECT_EQ(TokenPeekContainer(handle_, 1, name.bytes.get()), kTokenEndOfList);

  const std::string full(64, 'F');
  SetSlotName(3, full);
  SetSlotName(5, "later");
  ASSERT_EQ(TokenPeekContainer(handle_, 1, name.bytes.get()), kTokenOk);
  EXPECT_EQ(name.Text(), full);
  ASSERT_EQ(Vel_TokenListContainer(handle_, 0, name.bytes.get(), nullptr), kTokenOk);
  EXPECT_EQ(name.Text(), full);
  ASSERT_EQ(TokenPeekContainer(handle_, 0, name.bytes.get()), kTokenOk);
  EXPECT_EQ(name.Text(), "later");
  ASSERT_EQ(Vel_TokenListContainer(handle_, 0, name.bytes.get(), nullptr), kTokenOk);
  EXPECT_EQ(name.Text(), "later");
  EXPECT_EQ(TokenPeekContainer(handle_, 0, name.bytes.get()), kTokenEndOfList);
  EXPECT_EQ(Vel_TokenListContainer(handle_, 0, name.bytes.get(), nullptr), kTokenEndOfList);
}
}  // namespace
}  // namespace vel::test
