// tokenmgr.exe against devsvc.exe, driven as its customer would drive it:
// the token list following the device service, the delivered-PIN question,
// PIN changes with the right, a wrong and a blocked PIN, a token pulled
// during a change, the certificates in the user's store, and a window that
// answers while the module waits for the token.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <sstream>

#include "tests/e2e/tokenmgr/manager_fixture.h"
#include "tests/e2e/tokenmgr/token_setup.h"
#include "tests/e2e/tools/tool_process.h"
#include "tools/tokenmgr/resource_ids.h"

namespace vel::e2e {
namespace {
// Plays whole customer sessions against a device service that the tests steer with text commands
// such as "remove" and "insert". A test usually starts the service, prepares the token or store,
// launches the manager, and compares what its windows show with what tokentool or the store says
// independently. The manager reads tokens while its window goes on running, so results are polled
// for. A token still on its delivered PIN brings up a question, which has to be answered before
// the main window is used.
constexpr char kFirstToken[] = "VEL USB Token 0";
constexpr char kSecondToken[] = "VEL USB Token 1";
// Must be the name of the lock the module itself waits on, since a test takes that lock directly
// to hold the module up.
constexpr wchar_t kTokenMutex[] = L"Vel_Ka_USBMutexObject";

bool Contains(const std::wstring& text, const std::wstring& part) {
  return text.find(part) != std::wstring::npos;
}

// Turns each char into one wide character, which is right for ASCII text only.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The serials as tokentool list shows them, in list order.
std::vector<std::wstring> ListedSerials() {
  std::vector<std::wstring> serials;
  std::istringstream lines(RunTokenTool({"list"}).out);
  for (std::string line; std::getline(lines, line);) {
    // The tool's lines may end in CR LF, and getline removes only the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The serial is the last field after a tab. For a line without tabs rfind gives npos, npos + 1
    // is 0, and the whole line is taken.
    serials.push_back(Widen(line.substr(line.rfind('\t') + 1)));
  }
  return serials;
}

class TokenManager : public ManagerFixture {
 protected:
  // Backspaces in every PIN field of the dialog, as many as it can hold.
  static void ClearFields(HWND dialog) {
    for (const int id : {IDC_CURRENT_PIN, IDC_NEW_PIN, IDC_AGAIN_PIN})
      for (int i = 0; i < 15; ++i) TypeCharacters(GetDlgItem(dialog, id), "\b");
  }
  HWND TokenList() const { return GetDlgItem(main_, IDC_TOKEN_LIST); }
  bool WaitForSerials(const std::vector<std::wstring>& serials) const {
    // Compares the whole list, so the order of the tokens counts too.
    return WaitUntil([&] { return FirstCells(TokenList()) == serials; });
  }
};

TEST_F(TokenManager, ListsEveryTokenAndFollowsRemovalAndInsertion) {
  ASSERT_TRUE(StartService(2));
  // The expected serials come from the tool, so the test does not depend on fixed numbers.
  const std::vector<std::wstring> both = ListedSerials();
  ASSERT_EQ(both.size(), 2u);
  ASSERT_NE(Launch(), nullptr);
  ASSERT_TRUE(AnswerDefaultPinQuestion(false));
  ASSERT_TRUE(WaitForSerials(both));
  EXPECT_EQ(ListViewRows(TokenList())[1][1], Widen(kSecondToken));
  EXPECT_TRUE(WaitForShown(IDC_STATUS, L"2 tokens inserted"));

  // Idle, the manager asks the service for its list and sends the tokens
  // nothing.
  ASSERT_EQ(Service().Control("trace-on"), "ok");
  // The trace means something only after a stretch of idle time; read at once, it would be empty
  // whatever the manager does.
  Sleep(3000);
  EXPECT_EQ(Service().Control("trace"), "trace empty\n");
  ASSERT_EQ(Service().Control("trace-off"), "ok");

  // This is the token that is not shown, so its going and coming back raise no question to answer.
  ASSERT_EQ(Service().Control(std::string("remove ") + kSecondToken), "ok");
  EXPECT_TRUE(WaitForSerials({both[0]}));
  ASSERT_EQ(Service().Control(std::string("insert ") + kSecondToken), "ok");
  EXPECT_TRUE(WaitForSerials(both));

  // The token shown goes: the other one is shown, with its own question.
  ASSERT_EQ(Service().Control(std::string("remove ") + kFirstToken), "ok");
  EXPECT_TRUE(WaitForSerials({both[1]}));
  EXPECT_TRUE(AnswerDefaultPinQuestion(false));
  EXPECT_TRUE(WaitForDetails());
  ASSERT_EQ(Service().Control(std::string("remove ") + kSecondToken), "ok");
  EXPECT_TRUE(WaitForSerials({}));
  EXPECT_TRUE(WaitForShown(IDC_STATUS, L"No token inserted"));
  // Once the status tells that no token is left, the details must already be cleared and the
  // change button disabled, so these are checked without waiting.
  EXPECT_EQ(Shown(IDC_USER_PIN_STATE), L"");
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(main_, IDC_CHANGE_PIN)));
  EXPECT_TRUE(Manager().Close());
}

TEST_F(TokenManager, DeliveredPinIsReplacedFromTheQuestionAndLeavesNoTrace) {
  // Differs from the PIN the other tests start with, so the question cannot hang on that one text.
  // Both PINs are also unusual enough that a match in memory would hardly be chance.
  const std::string delivered = "Qd7#kLm2";
  const std::string chosen = "Wv4$pRt9x";
  ASSERT_TRUE(StartService());
  ASSERT_EQ(Service().Control(std::string("set-pin ") + kFirstToken + " 1 " + delivered), "ok");
  ASSERT_NE(Launch(), nullptr);
  // Taken by hand instead of through AnswerDefaultPinQuestion, because the text must be read
  // before the box closes.
  HWND question = WaitForMessage(main_);
  ASSERT_NE(question, nullptr);
  EXPECT_TRUE(Contains(MessageBoxText(question), L"still has the PIN it was delivered with"))
      << MessageBoxText(question).c_str();
  EXPECT_TRUE(Contains(MessageBoxText(question), ListedSerials()[0]));
  EXPECT_TRUE(Contains(Shown(IDC_USER_PIN_STATE), L"Still the delivered PIN"));
  PostButton(question, IDYES);

  // Answering Yes opens the dialog by itself; no command is posted for it.
  HWND dialog = WaitForProcessDialog(Manager().Id(), main_, IDC_CURRENT_PIN);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(WindowText(dialog), L"Change user PIN");
  SubmitPins(dialog, delivered, chosen, chosen);
  // The fields show what was typed as asterisks only.
  EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_CURRENT_PIN)), std::wstring(delivered.size(), L'*'));
  EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_AGAIN_PIN)), std::wstring(chosen.size(), L'*'));
  // The result box belongs to the PIN dialog, not to the main window, and the dialog closes only
  // after it is answered.
  HWND done = WaitForMessage(dialog);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(MessageBoxText(done), L"The PIN has been changed.");
  PostButton(done, IDOK);
  EXPECT_TRUE(WaitForClose(dialog));
  EXPECT_TRUE(WaitForShown(IDC_USER_PIN_STATE, L"In use, 10 of 10 tries left"));

  // Neither PIN stays in the manager's memory, nor in a title; what the
  // window shows is found there.
  ASSERT_TRUE(ProcessMemoryHolds(Manager().Id(), kFirstToken));
  // ProcessMemoryHolds also returns false when it cannot open the process. Finding the token's
  // name first shows that the scan works, so a false here really means the PIN is absent.
  for (const std::string& pin : {delivered, chosen}) {
    EXPECT_FALSE(ProcessMemoryHolds(Manager().Id(), pin)) << pin;
    EXPECT_FALSE(Contains(WindowText(main_), Widen(pin)));
  }
  EXPECT_TRUE(Manager().Close());
  // Asks the token itself, after the manager has ended, and tries the right PIN before the wrong
  // one.
  EXPECT_EQ(VerifyUserPin(chosen), 0);
  EXPECT_EQ(VerifyUserPin(delivered), 5);

  // Started again, the manager asks nothing.
  ASSERT_NE(Launch(), nullptr);
  // No count of tries is expected in the text, since the wrong PIN given just before may have
  // lowered it.
  ASSERT_TRUE(WaitForShown(IDC_USER_PIN_STATE, L"In use"));
  // Proving that no question comes takes a full wait, here two seconds after the PIN state is
  // already shown.
  EXPECT_EQ(WaitForMessage(main_, 2000), nullptr);
  EXPECT_TRUE(Manager().Close());
}

TEST_F(TokenManager, WrongCurrentPinShowsTheTriesLeftAndChangesNothing) {
  ASSERT_TRUE(StartService());
  ASSERT_NE(Launch(), nullptr);
  ASSERT_TRUE(AnswerDefaultPinQuestion(false));
  ASSERT_TRUE(WaitForDetails());
  HWND dialog = OpenPinDialog(IDC_CHANGE_PIN);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_PIN_TRIES)), L"10 of 10 tries left");
  // The new PIN fits the length rule and both entries agree, so the current PIN is the only thing
  // that can be refused.
  SubmitPins(dialog, "999999", "Abc12345", "Abc12345");
  HWND wrong = WaitForMessage(dialog);
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(MessageBoxText(wrong),
            L"The current PIN is wrong. 9 tries are left before the PIN is blocked.");
  PostButton(wrong, IDOK);
  // The dialog's label and field are read without polling, so the message has to be gone first.
  ASSERT_TRUE(WaitForClose(wrong));
  // The dialog stays for another try, the current PIN emptied.
  EXPECT_TRUE(IsWindow(dialog));
  EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_PIN_TRIES)), L"9 of 10 tries left");
  EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_CURRENT_PIN)), L"");

  // A new PIN the field rules refuse never reaches the token.
  ClearFields(dialog);
  // "short" has five characters, one below the limit. The fields were cleared because only the
  // current PIN had been emptied: typed text would have been added to the new PIN still standing
  // there.
  SubmitPins(dialog, "123456", "short", "short");
  HWND refused = WaitForMessage(dialog);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(MessageBoxText(refused), L"The new PIN must have 6 to 15 characters.");
  PostButton(refused, IDOK);
  ASSERT_TRUE(WaitForClose(refused));
  PostButton(dialog, IDCANCEL);
  EXPECT_TRUE(WaitForClose(dialog));

  // The tool reads the count from the token, so this does not rest on what the manager displays:
  // the one wrong try was counted and nothing else.
  EXPECT_NE(RunTokenTool({"tries"}).out.find("user PIN tries left: 9"), std::string::npos);
  // The delivered PIN is still set, and still said to be.
  EXPECT_TRUE(WaitForShown(IDC_USER_PIN_STATE, L"Still the delivered PIN"));
  EXPECT_TRUE(Manager().Close());
  EXPECT_EQ(VerifyUserPin("123456"), 0);
}

TEST_F(TokenManager, BlockedPinIsShownWithWhomToCallAndNoChangeIsOffered) {
  ASSERT_TRUE(StartService());
  // Zero tries left for the user PIN makes the token blocked from the start.
  ASSERT_EQ(Service().Control(std::string("set-tries ") + kFirstToken + " 1 0"), "ok");
  // The pass without a contact comes first. The value written in the second pass is deleted at its
  // end, and each pass launches a new manager that finds the registry in its state.
  for (const bool withContact : {false, true}) {
    SCOPED_TRACE(withContact);
    HKEY key = nullptr;
    // Tells whether this pass created the key. A key that was there before is left in place at the
    // end.
    DWORD disposition = 0;
    // In the 32-bit view, where the bank's installer writes it for both builds.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velcsp", 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    const std::wstring contact = L"Orlo Bank, 95588";
    // The size of a REG_SZ value is given in bytes with the terminator: 16 characters plus one,
    // times two, is 34.
    if (withContact)
      RegSetValueExW(key, L"SupportContact", 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(contact.c_str()),
                     static_cast<DWORD>((contact.size() + 1) * sizeof(wchar_t)));
    ASSERT_NE(Launch(), nullptr);
    ASSERT_TRUE(WaitForShown(IDC_USER_PIN_STATE, L"Blocked"));
    EXPECT_EQ(Shown(IDC_USER_PIN_STATE),
              withContact ? L"Blocked after too many wrong tries. Please call Orlo Bank, 95588 to "
                            L"unblock it."
                          : L"Blocked after too many wrong tries. Please call your bank to "
                            L"unblock it.");
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(main_, IDC_CHANGE_PIN)));
    // Neither the question about the delivered PIN nor a change dialog comes.
    PostButton(main_, IDC_CHANGE_PIN);
    // With control id 0 any dialog owned by the main window counts, so one wait rules out both the
    // question and the change dialog.
    EXPECT_EQ(WaitForProcessDialog(Manager().Id(), main_, 0, 2000), nullptr);
    EXPECT_TRUE(Manager().Close());
    RegDeleteValueW(key, L"SupportContact");
    RegCloseKey(key);
    if (disposition == REG_CREATED_NEW_KEY)
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velcsp", KEY_WOW64_32KEY, 0);
  }
}

TEST_F(TokenManager, SoPinChangesFromTheAdvancedCommand) {
  ASSERT_TRUE(StartService());
  ASSERT_NE(Launch(), nullptr);
  ASSERT_TRUE(AnswerDefaultPinQuestion(false));
  ASSERT_TRUE(WaitForShown(IDC_SO_PIN_STATE, L"10 tries left"));
  // The same dialog layout serves both PINs, as its current PIN field is what OpenPinDialog waits
  // for. The title tells which of them is being changed.
  HWND dialog = OpenPinDialog(IDM_CHANGE_SO_PIN);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(WindowText(dialog), L"Change SO PIN");
  SubmitPins(dialog, "12345678", "So9876543", "So9876543");
  HWND done = WaitForMessage(dialog);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(MessageBoxText(done), L"The PIN has been changed.");
  PostButton(done, IDOK);
  EXPECT_TRUE(WaitForClose(dialog));
  EXPECT_TRUE(Manager().Close());
  EXPECT_EQ(RunTokenTool({"verify-so", "--pin-stdin"}, "So9876543\n").exitCode, 0);
  // The user PIN must still be the old one, which shows that the change went to the SO PIN alone.
  EXPECT_EQ(VerifyUserPin("123456"), 0);
}

TEST_F(TokenManager, TokenPulledDuringTheChangeKeepsItsPin) {
  ASSERT_TRUE(StartService());
  ASSERT_NE(Launch(), nullptr);
  ASSERT_TRUE(AnswerDefaultPinQuestion(false));
  ASSERT_TRUE(WaitForDetails());
  HWND dialog = OpenPinDialog(IDC_CHANGE_PIN);
  ASSERT_NE(dialog, nullptr);
  // Pulled once it has told the tries left, before the current PIN is proven.
  ASSERT_EQ(Service().Control("remove-after 1"), "ok");
  // The removal was armed after the details were read and the dialog was open. Armed earlier, it
  // could have been set off by that traffic and the dialog would never have come up.
  SubmitPins(dialog, "123456", "Abc12345", "Abc12345");
  HWND removed = WaitForMessage(dialog);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(MessageBoxText(removed),
            L"The token was removed before the PIN change was confirmed. Insert it again: if "
            L"your new PIN is not accepted, your previous PIN is still valid.");
  PostButton(removed, IDOK);
  // Unlike after a wrong PIN, the dialog does not stay open for another try.
  EXPECT_TRUE(WaitForClose(dialog));
  EXPECT_TRUE(WaitUntil([&] { return FirstCells(GetDlgItem(main_, IDC_TOKEN_LIST)).empty(); }));

  ASSERT_EQ(Service().Control(std::string("insert ") + kFirstToken), "ok");
  // The text searched for ends in "(10", so it also shows that the broken-off change cost no try.
  EXPECT_TRUE(WaitForShown(IDC_USER_PIN_STATE, L"Still the delivered PIN, please change it (10"));
  EXPECT_TRUE(Manager().Close());
  EXPECT_EQ(VerifyUserPin("123456"), 0);
}

TEST_F(TokenManager, CertificatesGoIntoTheUserStoreBoundToTheProviderAndExactlyTheyLeave) {
  ASSERT_TRUE(StartService());
  // Three certificates for three cases: one in the container the provider opens, one in a
  // container it does not, and one that is in the user's store without any token.
  const std::string served = SelfSignedCertificate(L"O=Orlo Bank, CN=Zhang Wei", 1, 365);
  const std::string unreachable = SelfSignedCertificate(L"CN=Other container", 1, 365);
  const std::string bystander = SelfSignedCertificate(L"CN=Bystander", 1, 365);
  ASSERT_TRUE(PutCertificate(kServedContainer, served, false));
  ASSERT_TRUE(PutCertificate("other", unreachable, false));
  ASSERT_TRUE(AddToUserStore(bystander));
  // The user's store may already hold other certificates, so the later counts are compared with
  // this one and not with fixed numbers.
  const int before = CountUserStore();

  ASSERT_NE(Launch(), nullptr);
  ASSERT_TRUE(AnswerDefaultPinQuestion(false));
  HWND certificates = GetDlgItem(main_, IDC_CERT_LIST);
  ASSERT_TRUE(WaitUntil([&] { return ListViewRows(certificates).size() == 2; }));
  // The fourth cell is taken from the list itself and so matches whatever it holds; the check is
  // on the other four.
  EXPECT_EQ(ListViewRows(certificates)[0],
            (std::vector<std::wstring>{L"Orlo_Online_Bank_Cert", L"Signature", L"Zhang Wei",
                                       ListViewRows(certificates)[0][3], L"Valid"}));
  // The parts appear in the reverse of the order in which the subject was given above.
  EXPECT_EQ(Shown(IDC_SUBJECT), L"CN=Zhang Wei, O=Orlo Bank");
  EXPECT_EQ(Shown(IDC_REGISTERED), L"No");
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(main_, IDC_UNREGISTER)));

  PostButton(main_, IDC_REGISTER);
  HWND registered = WaitForMessage(main_);
  ASSERT_NE(registered, nullptr);
  // Two certificates are on the token but one is registered: the other sits in a container the
  // provider would not open, so a store entry for it could not reach its key.
  EXPECT_EQ(MessageBoxText(registered),
            L"1 certificate of the token is now in your certificate store, where browsers and "
            L"mail programs find it.");
  PostButton(registered, IDOK);
  ASSERT_TRUE(WaitForClose(registered));
  // The 2 is the signature key (AT_SIGNATURE) and the 1 the provider type (PROV_RSA_FULL).
  EXPECT_EQ(StoreKeyOf(served), std::string("ours|") + kServedContainer + "|2|1");
  EXPECT_EQ(StoreKeyOf(unreachable), "none");
  EXPECT_EQ(StoreKeyOf(bystander), "no key");
  EXPECT_EQ(CountUserStore(), before + 1);
  EXPECT_TRUE(WaitForShown(IDC_REGISTERED, L"Yes"));

  // The button is enabled some time after the message is answered, so its state is polled before
  // it is pressed.
  ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(GetDlgItem(main_, IDC_UNREGISTER)) != 0; }));
  PostButton(main_, IDC_UNREGISTER);
  HWND unregistered = WaitForMessage(main_);
  ASSERT_NE(unregistered, nullptr);
  EXPECT_EQ(MessageBoxText(unregistered),
            L"1 certificate of the token was taken out of your certificate store.");
  PostButton(unregistered, IDOK);
  ASSERT_TRUE(WaitForClose(unregistered));
  EXPECT_EQ(StoreKeyOf(served), "none");
  // Unregistering must take out the token's own certificate and nothing else: the bystander is
  // still found, and the count is back where it began.
  EXPECT_EQ(StoreKeyOf(bystander), "no key");
  EXPECT_EQ(CountUserStore(), before);
  EXPECT_TRUE(WaitForShown(IDC_REGISTERED, L"No"));
  EXPECT_TRUE(Manager().Close());
  RemoveFromUserStore(bystander);
}

// Gives an empty string when the file cannot be opened. A file of 10,000 bytes comes in reads of
// 4096, 4096 and 1808, and a read of zero bytes ends the loop.
std::string ReadWholeFile(const std::wstring& path) {
  std::string bytes;
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
    bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

// The first call checks for the BEGIN and END lines and gives the size; the second decodes. Text
// without those lines gives an empty string, which then differs from the expected certificate.
std::string FromPem(const std::string& pem) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr))
    return std::string();
  std::string der(size, '\0');
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  // The second call sets size to the bytes really written.
  der.resize(size);
  return der;
}

TEST_F(TokenManager, CertificateIsShownByTheSystemDialogAndSavedWhole) {
  ASSERT_TRUE(StartService());
  const std::string der = SelfSignedCertificate(L"O=Orlo Bank, CN=Li Na", 1, 365);
  // Written to the exchange pair this time, so showing and saving are tried on that kind of entry.
  ASSERT_TRUE(PutCertificate(kServedContainer, der, true));
  ASSERT_NE(Launch(), nullptr);
  ASSERT_TRUE(AnswerDefaultPinQuestion(false));
  ASSERT_TRUE(WaitForShown(IDC_SUBJECT, L"CN=Li Na"));

  PostButton(main_, IDC_VIEW);
  // The system's dialog, by its title: Wine gives it no owner.
  HWND viewer = WaitForTitledDialog(Manager().Id(), L"Certificate");
  ASSERT_NE(viewer, nullptr);
  PostButton(viewer, IDOK);
  ASSERT_TRUE(WaitForClose(viewer));

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  for (const wchar_t* name : {L"tokenmgr-export.cer", L"tokenmgr-export.pem"}) {
    const std::wstring path = std::wstring(temp) + name;
    // A file left from an earlier run could bring up a question about overwriting, or be read
    // below in place of the new one.
    DeleteFileW(path.c_str());
    PostButton(main_, IDC_EXPORT);
    // The system's dialog has none of the manager's controls to look for, so any dialog owned by
    // the main window is taken.
    HWND save = WaitForProcessDialog(Manager().Id(), main_, 0);
    ASSERT_NE(save, nullptr);
    // The file name field of the system's save dialog.
    constexpr int kFileNameBox = 0x47C;
    // The system carries the text of WM_SETTEXT across processes itself, so no remote memory is
    // needed here.
    SendMessageW(GetDlgItem(save, kFileNameBox), WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>(path.c_str()));
    PostButton(save, IDOK);
    HWND saved = WaitForMessage(main_);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(MessageBoxText(saved), L"The certificate was saved to " + path + L".");
    PostButton(saved, IDOK);
    ASSERT_TRUE(WaitForClose(saved));
    const std::string written = ReadWholeFile(path);
    // "-----BEGIN " is 11 characters long. Of the two paths only the .pem one ends in "m", so the
    // header must be there for it and absent from the .cer file.
    EXPECT_EQ(Contains(Widen(written.substr(0, 11)), L"-----BEGIN "), path.back() == L'm');
    // Both formats must lead back to the very bytes that were put on the token.
    EXPECT_EQ(path.back() == L'm' ? FromPem(written) : written, der);
    DeleteFileW(path.c_str());
  }
  EXPECT_TRUE(Manager().Close());
}

TEST_F(TokenManager, MissingDeviceServiceIsExplainedAndTheTokensComeWithIt) {
  // Replaces the ten seconds from SetUp, and has to come before Launch, when the manager gets its
  // copy of the environment. The next test's SetUp sets the longer wait again.
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"500");
  ASSERT_NE(Launch(), nullptr);
  HWND told = WaitForMessage(main_, 30000);
  ASSERT_NE(told, nullptr);
  EXPECT_TRUE(Contains(MessageBoxText(told), L"The device service is not running"));
  PostButton(told, IDOK);
  ASSERT_TRUE(WaitForClose(told));
  EXPECT_TRUE(WaitForShown(IDC_STATUS, L"The device service is not running"));
  // The manager is left running and gets no command: it has to notice the service by itself.
  ASSERT_TRUE(StartService());
  EXPECT_TRUE(
      WaitUntil([&] { return FirstCells(GetDlgItem(main_, IDC_TOKEN_LIST)).size() == 1; }, 30000));
  EXPECT_TRUE(AnswerDefaultPinQuestion(false));
  EXPECT_TRUE(Manager().Close());
}

// While the module's thread waits for the token lock, the window moves and
// answers: the lock is held here until both are seen.
TEST_F(TokenManager, WindowAnswersWhileTheModuleWaitsForTheToken) {
  // The second token is what gives the manager something new to read while the lock is held.
  ASSERT_TRUE(StartService(2));
  ASSERT_NE(Launch(), nullptr);
  ASSERT_TRUE(AnswerDefaultPinQuestion(false));
  // The first token's reading must be over, or the lock could be taken in the middle of it and the
  // checks below would see that token's state.
  ASSERT_TRUE(WaitForDetails());
  // Opens the module's mutex if it exists already. Ownership is not asked for here, because the
  // request is ignored for an existing mutex; the wait below obtains it.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kTokenMutex);
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, 30000), WAIT_OBJECT_0);
  // Row 1 is the second token. The selection is a sent message, so the manager has handled it on
  // return and the status can be checked at once.
  ASSERT_TRUE(SelectListViewRow(GetDlgItem(main_, IDC_TOKEN_LIST), 1));
  EXPECT_EQ(Shown(IDC_STATUS), L"Reading the token...");
  EXPECT_EQ(Shown(IDC_USER_PIN_STATE), L"");
  RECT before = {};
  GetWindowRect(main_, &before);
  // The window belongs to another process, so its own thread has to take part in the move. The new
  // position shows that this thread is not the one waiting for the lock.
  SetWindowPos(main_, nullptr, before.left + 40, before.top + 30, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT after = {};
  GetWindowRect(main_, &after);
  EXPECT_EQ(after.left, before.left + 40);
  EXPECT_EQ(after.top, before.top + 30);
  EXPECT_EQ(Shown(IDC_USER_PIN_STATE), L"") << "read while the lock was held";
  // Must be released by the thread that waited for it. The reading then goes on, and the second
  // token, also on its delivered PIN, brings its own question.
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  EXPECT_TRUE(AnswerDefaultPinQuestion(false));
  EXPECT_TRUE(WaitForDetails());
  EXPECT_TRUE(Manager().Close());
}
}  // namespace
}  // namespace vel::e2e
