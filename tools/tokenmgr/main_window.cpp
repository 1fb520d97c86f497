// The main window's procedure: what the module's thread reports, and what
// the customer asks for.
#include "tools/tokenmgr/main_window.h"

#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <set>

#include "platform/win32/setting_views.h"
#include "tools/tokenmgr/cert_actions.h"
#include "tools/tokenmgr/cert_view.h"
#include "tools/tokenmgr/list_view.h"
#include "tools/tokenmgr/message_box.h"
#include "tools/tokenmgr/module_worker.h"
#include "tools/tokenmgr/pin_change_dialog.h"
#include "tools/tokenmgr/resource_ids.h"
#include "tools/tokenmgr/texts.h"

namespace tokenmgr {
namespace {
// Posted to itself: the question about the delivered PIN, asked outside the
// handler of the details that raised it.
constexpr UINT kAskToReplaceDefaultPin = WM_APP + 30;

constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\Velcsp";
constexpr wchar_t kContactValue[] = L"SupportContact";

// The state shared by the functions below, used on the window's thread; the worker's answers come
// in as messages to MainProc. A chosen token goes from Choose to RequestDetails, and its answer
// through DetailsRead to ShowDetails. details is null or belongs to the token named in selected.
// rows index into details, so whoever replaces details must call ShowDetails at once.
struct MainState {
  HWND window = nullptr;
  std::unique_ptr<ModuleWorker> worker;
  ServiceState service = ServiceState::kConnecting;
  bool serviceLossTold = false;
  std::vector<TokenEntry> tokens;
  std::string selected;  // device name
  std::unique_ptr<TokenDetails> details;
  CertRows rows;
  std::set<std::string> askedSerials;  // the delivered-PIN question, once a run
  int busy = 0;                        // requests not answered yet
  bool filling = false;                // the token list is being filled by the program
  // The PIN dialog gets this field's address. While it is set, no second PIN dialog opens, and the
  // dialog is told when its token leaves.
  HWND pinDialog = nullptr;
  std::wstring contact;
};
MainState state;

HWND Item(int id) { return GetDlgItem(state.window, id); }

void SetItemText(int id, const std::wstring& text) {
  SetDlgItemTextW(state.window, id, text.c_str());
}

// The customer's bank's contact for a blocked PIN, when the bank set one (in
// the 32-bit view, which the 64-bit manager reads where its own lacks it).
std::wstring ReadContact() {
  for (const REGSAM view : vel::kSettingViews) {
    wchar_t value[256] = {};
    // One character less than the buffer holds: a registry string may lack its terminating null,
    // and the zeroed last character then ends it.
    DWORD size = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE | view, &key) !=
        ERROR_SUCCESS)
      continue;
    const LONG status =
        RegQueryValueExW(key, kContactValue, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    // A value that is too long or of another type is passed over, and the next view is tried.
    if (status == ERROR_SUCCESS && type == REG_SZ) return value;
  }
  return std::wstring();
}

// Both pointers lead into state.details and hold until it is replaced. A container without key
// pairs returns the container with *pair null; no selection returns null for both.
const ContainerInfo* SelectedContainer(const KeyPairInfo** pair) {
  *pair = nullptr;
  const int row = SelectedRow(Item(IDC_CERT_LIST));
  if (state.details == nullptr || row < 0 || row >= static_cast<int>(state.rows.size()))
    return nullptr;
  const CertRow& shown = state.rows[row];
  const ContainerInfo& container = state.details->containers[shown.container];
  if (shown.pair >= 0) *pair = &container.pairs[shown.pair];
  return &container;
}

void UpdateButtons() {
  // Only steps that go to the worker wait for this. Viewing and exporting use the bytes already
  // read, so they stay enabled during a request.
  const bool idle = state.busy == 0 && state.details != nullptr;
  const PinFacts facts = state.details != nullptr ? state.details->pin : PinFacts{};
  EnableWindow(Item(IDC_CHANGE_PIN), idle && UserChangeOffered(facts));
  EnableWindow(Item(IDC_ADVANCED), idle);
  const KeyPairInfo* pair = nullptr;
  SelectedContainer(&pair);
  const bool viewable = pair != nullptr && pair->facts.has_value();
  EnableWindow(Item(IDC_VIEW), viewable);
  EnableWindow(Item(IDC_EXPORT), viewable);
  const auto any = [](bool CertRow::*flag) {
    return std::any_of(state.rows.begin(), state.rows.end(),
                       [flag](const CertRow& row) { return row.*flag; });
  };
  EnableWindow(Item(IDC_REGISTER), idle && any(&CertRow::usable));
  EnableWindow(Item(IDC_UNREGISTER), idle && any(&CertRow::registered));
}

void ShowIdleStatus() {
  if (state.service == ServiceState::kNoService)
    SetItemText(IDC_STATUS, Text(kTextNoService));
  else if (state.service == ServiceState::kConnecting)
    SetItemText(IDC_STATUS, Text(kTextConnecting));
  else
    SetItemText(IDC_STATUS, TokenCountText(static_cast<int>(state.tokens.size())));
}

// Counterpart of the ++busy in RequestDetails and UpdateStore, run once for each answer. With two
// requests under way, the first answer leaves busy at 1 and the status text alone.
void Finished() {
  if (state.busy > 0) --state.busy;
  if (state.busy == 0) ShowIdleStatus();
  UpdateButtons();
}

void ShowCertificateFields() {
  const int row = SelectedRow(Item(IDC_CERT_LIST));
  const bool shown =
      state.details != nullptr && row >= 0 && row < static_cast<int>(state.rows.size());
  const CertFields fields = shown ? FieldsOf(*state.details, state.rows[row]) : CertFields{};
  SetItemText(IDC_SUBJECT, fields.subject);
  SetItemText(IDC_ISSUER, fields.issuer);
  SetItemText(IDC_VALIDITY, fields.validity);
  SetItemText(IDC_THUMBPRINT, fields.thumbprint);
  SetItemText(IDC_REGISTERED, fields.registered);
  // Viewing and exporting depend on the selected row, so the buttons follow each change of it.
  UpdateButtons();
}

// Rebuilds the PIN texts and the certificate list from state.details; null empties them.
void ShowDetails() {
  HWND list = Item(IDC_CERT_LIST);
  ListView_DeleteAllItems(list);
  state.rows.clear();
  if (state.details == nullptr) {
    SetItemText(IDC_USER_PIN_STATE, L"");
    SetItemText(IDC_SO_PIN_STATE, L"");
    ShowCertificateFields();
    return;
  }
  SetItemText(IDC_USER_PIN_STATE, UserPinText(state.details->pin, state.contact));
  SetItemText(IDC_SO_PIN_STATE, SoPinText(state.details->pin));
  // All rows are in place before the first one is selected, because the selection notice leads to
  // ShowCertificateFields, which reads them.
  state.rows = CertRowsOf(*state.details, NowUtc());
  for (const CertRow& row : state.rows) AddRow(list, row.cells);
  // The first certificate, else the first row.
  int first = state.rows.empty() ? -1 : 0;
  // Going down from the last row leaves the lowest match: with certificates in rows 1 and 3, first
  // becomes 3, then 1.
  for (int i = static_cast<int>(state.rows.size()) - 1; i >= 0; --i)
    if (state.rows[i].validity.has_value()) first = i;
  if (first >= 0) SelectRow(list, first);
  // Needed for an empty list, where no selection notice would clear the old fields.
  ShowCertificateFields();
}

void RequestDetails(const std::string& name) {
  // Raised before the request goes out; DetailsRead lowers it again through Finished, whatever the
  // result.
  ++state.busy;
  SetItemText(IDC_STATUS, Text(kTextReading));
  UpdateButtons();
  state.worker->ReadDetails(name);
}

// A token chosen in the list (or by the program): its details are read.
void Choose(const std::string& name) {
  // The token list may be refilled with the same token selected; its details are then not read
  // again.
  if (name == state.selected) return;
  state.selected = name;
  // Dropped before the new ones are asked for, so the old token's PINs and certificates don't
  // stand under the new token's name.
  state.details.reset();
  ShowDetails();
  if (!name.empty()) RequestDetails(name);
}

// Refills the list and keeps the selection by device name, since row numbers shift when tokens
// come and go. If the selected token has left, the first one takes its place.
void FillTokenList() {
  HWND list = Item(IDC_TOKEN_LIST);
  // Selecting a row raises the same notice as a click. Notified ignores it while this is set, and
  // Choose is called once at the end instead.
  state.filling = true;
  ListView_DeleteAllItems(list);
  int selectedRow = -1;
  for (std::size_t i = 0; i < state.tokens.size(); ++i) {
    AddRow(list, {Widen(state.tokens[i].serial), Widen(state.tokens[i].name)});
    if (state.tokens[i].name == state.selected) selectedRow = static_cast<int>(i);
  }
  if (selectedRow < 0 && !state.tokens.empty()) selectedRow = 0;
  if (selectedRow >= 0) SelectRow(list, selectedRow);
  state.filling = false;
  // With no tokens the empty name is chosen, which clears the details and asks for nothing.
  Choose(selectedRow >= 0 ? state.tokens[selectedRow].name : std::string());
}

void TokensListed(std::unique_ptr<std::vector<TokenEntry>> tokens) {
  state.tokens = std::move(*tokens);
  const bool stillThere = std::any_of(state.tokens.begin(), state.tokens.end(),
                                      [](const TokenEntry& t) { return t.name == state.selected; });
  // Sent, not posted: the dialog has handled it before the list and the details change underneath.
  if (!stillThere && state.pinDialog != nullptr)
    SendMessageW(state.pinDialog, kPinDialogTokenGone, 0, 0);
  FillTokenList();
  if (state.busy == 0) ShowIdleStatus();
}

void DetailsRead(std::unique_ptr<DetailsReply> reply) {
  // Comes before the name check because an outdated answer was counted too. If A and then B are
  // chosen, A's answer takes busy from 2 to 1 and is dropped; B's takes it to 0 and is shown.
  Finished();
  if (reply->details.name != state.selected) return;  // another token was chosen since
  if (reply->result != ReadResult::kRead) {
    state.details.reset();
    // The error text must follow Finished, which may have just written the idle status.
    ShowDetails();
    // A token that left goes from the list with the next look at it.
    if (reply->result == ReadResult::kFailed) SetItemText(IDC_STATUS, Text(kTextTokenUnreadable));
    return;
  }
  state.details = std::make_unique<TokenDetails>(std::move(reply->details));
  ShowDetails();
  const std::string& serial = state.details->serial;
  // insert tells whether the serial is new, so the question comes once for each token. It runs
  // only when the question is due, so other tokens aren't marked as asked.
  if (AsksToReplaceDefaultPin(state.details->pin) && state.askedSerials.insert(serial).second)
    PostMessageW(state.window, kAskToReplaceDefaultPin, 0, 0);
}

void ChangePin(PinKind kind) {
  // Checked here as well as in UpdateButtons, because calls also come from the menu and from the
  // question about the delivered PIN.
  if (state.details == nullptr || state.pinDialog != nullptr || state.busy > 0) return;
  const PinFacts& facts = state.details->pin;
  if (!(kind == PinKind::kUser ? UserChangeOffered(facts) : SoChangeOffered(facts))) return;
  const PinChangeSetup setup{state.worker.get(),
                             state.details->name,
                             Widen(state.details->serial),
                             kind,
                             state.details->pin,
                             state.contact,
                             &state.pinDialog};
  RunPinChangeDialog(state.window, setup);
  // Whatever happened, the token tells its state anew.
  if (!state.selected.empty()) RequestDetails(state.selected);
}

void AskToReplaceDefaultPin() {
  // This runs from a posted message, so the token may have changed or left since DetailsRead put
  // it in the queue.
  if (state.details == nullptr || state.pinDialog != nullptr ||
      !AsksToReplaceDefaultPin(state.details->pin))
    return;
  const std::wstring serial = Widen(state.details->serial);
  if (ShowMessage(state.window, FormatText(kTextDefaultPinPrompt, serial.c_str()),
                  MB_YESNO | MB_ICONWARNING) == IDYES)
    ChangePin(PinKind::kUser);
}

void ShowAdvancedMenu() {
  HMENU menu = CreatePopupMenu();
  const bool offered = state.details != nullptr && SoChangeOffered(state.details->pin);
  AppendMenuW(menu, MF_STRING | (offered ? 0 : MF_GRAYED), IDM_CHANGE_SO_PIN,
              Text(kTextChangeSoPin).c_str());
  RECT button = {};
  GetWindowRect(Item(IDC_ADVANCED), &button);
  // The choice comes back as a WM_COMMAND to the window and ends up in Command, so the menu can be
  // destroyed right after this call.
  TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_TOPALIGN, button.left, button.bottom, 0, state.window,
                 nullptr);
  DestroyMenu(menu);
}

void UpdateStore(bool registering) {
  if (state.details == nullptr) return;
  // StoreUpdated lowers this again. Until then the register and PIN buttons stay disabled.
  ++state.busy;
  SetItemText(IDC_STATUS, Text(kTextStoreWorking));
  UpdateButtons();
  state.worker->UpdateStore(state.details->name, registering);
}

// The token as read for the step is shown behind the answer.
void StoreUpdated(std::unique_ptr<StoreReply> reply) {
  Finished();
  const bool read = reply->read == ReadResult::kRead;
  // If another token has been chosen since, its details stay on show, but the result of the
  // request is still told.
  if (read && reply->name == state.selected) {
    // ShowDetails selects a row of its own choice, so the customer's row is remembered and put
    // back if it still exists.
    const int row = SelectedRow(Item(IDC_CERT_LIST));
    // Empties reply->details; the message below uses other members of the reply.
    state.details = std::make_unique<TokenDetails>(std::move(reply->details));
    ShowDetails();
    if (row >= 0 && row < static_cast<int>(state.rows.size())) SelectRow(Item(IDC_CERT_LIST), row);
  }
  ShowMessage(state.window, StoreReplyText(*reply),
              read && reply->outcome.Succeeded() ? MB_ICONINFORMATION : MB_ICONWARNING);
}

void ServiceChanged(ServiceState service) {
  state.service = service;
  if (state.busy == 0) ShowIdleStatus();
  switch (service) {
    case ServiceState::kNoService:
      // An empty list makes FillTokenList choose no token, which clears the details as well.
      state.tokens.clear();
      FillTokenList();
      if (!state.serviceLossTold) {
        // Set before the message is shown, so the loss is told once until kReady resets it,
        // however often it is reported.
        state.serviceLossTold = true;
        ShowMessage(state.window, Text(kTextNoServiceMessage), MB_ICONWARNING);
      }
      break;
    case ServiceState::kModuleMissing:
      ShowMessage(state.window, Text(kTextModuleMissing), MB_ICONERROR);
      // Leads to WM_DESTROY, whose quit message ends the program.
      DestroyWindow(state.window);
      break;
    case ServiceState::kReady:
      state.serviceLossTold = false;
      break;
    case ServiceState::kConnecting:
      break;
  }
}

void Command(int id) {
  const KeyPairInfo* pair = nullptr;
  const ContainerInfo* container = SelectedContainer(&pair);
  switch (id) {
    case IDC_CHANGE_PIN:
      ChangePin(PinKind::kUser);
      break;
    case IDC_ADVANCED:
      ShowAdvancedMenu();
      break;
    case IDM_CHANGE_SO_PIN:
      ChangePin(PinKind::kSo);
      break;
    case IDC_VIEW:
      if (container != nullptr && pair != nullptr && pair->facts)
        ViewCertificate(state.window, pair->certificate);
      break;
    case IDC_EXPORT:
      if (container != nullptr && pair != nullptr && pair->facts)
        ExportCertificate(state.window, pair->certificate, pair->facts->issuedTo);
      break;
    case IDC_REGISTER:
    case IDC_UNREGISTER:
      UpdateStore(id == IDC_REGISTER);
      break;
    // Sent by the Close button and, through the dialog keyboard handling in wWinMain, by the Esc
    // key.
    case IDCANCEL:
      DestroyWindow(state.window);
      break;
    default:
      break;
  }
}

void Notified(const NMHDR& header, LPARAM lParam) {
  if (header.code == LVN_ITEMCHANGED) {
    const auto& change = *reinterpret_cast<const NMLISTVIEW*>(lParam);
    // The notice comes for any change of an item, and moving the selection reports both the row
    // that loses it and the row that gains it. Only the gaining row is acted on.
    const bool selected = (change.uNewState & LVIS_SELECTED) && !(change.uOldState & LVIS_SELECTED);
    if (!selected) return;
    if (header.idFrom == IDC_TOKEN_LIST && !state.filling &&
        change.iItem < static_cast<int>(state.tokens.size()))
      Choose(state.tokens[change.iItem].name);
    else if (header.idFrom == IDC_CERT_LIST)
      ShowCertificateFields();
  }
}

void SetTexts() {
  SetWindowTextW(state.window, Text(kTextTitle).c_str());
  // The captions are set at run time, so the language must be chosen before the window is created,
  // as wWinMain does.
  const struct {
    int id;
    int text;
  } labels[] = {{IDC_TOKENS_LABEL, kTextTokens},
                {IDC_PIN_GROUP, kTextPinGroup},
                {IDC_USER_PIN_LABEL, kTextUserPin},
                {IDC_SO_PIN_LABEL, kTextSoPin},
                {IDC_CHANGE_PIN, kTextChangePin},
                {IDC_ADVANCED, kTextAdvanced},
                {IDC_CERT_GROUP, kTextCertGroup},
                {IDC_SUBJECT_LABEL, kTextSubject},
                {IDC_ISSUER_LABEL, kTextIssuer},
                {IDC_VALIDITY_LABEL, kTextValidity},
                {IDC_THUMBPRINT_LABEL, kTextThumbprint},
                {IDC_REGISTERED_LABEL, kTextRegistered},
                {IDC_VIEW, kTextView},
                {IDC_EXPORT, kTextExport},
                {IDC_REGISTER, kTextRegister},
                {IDC_UNREGISTER, kTextUnregister},
                {IDCANCEL, kTextClose}};
  for (const auto& label : labels) SetItemText(label.id, Text(label.text));
  SetUpList(Item(IDC_TOKEN_LIST), {{kTextColumnSerial, 35}, {kTextColumnDevice, 65}});
  // The order must match the cells PairRow fills, and the state must stay at index 4, where
  // PaintValidity looks for it. The shares add up to 100.
  SetUpList(Item(IDC_CERT_LIST), {{kTextColumnContainer, 27},
                                  {kTextColumnKeyPair, 12},
                                  {kTextColumnIssuedTo, 25},
                                  {kTextColumnValidUntil, 15},
                                  {kTextColumnState, 21}});
}

bool Init(HWND window) {
  // First, because Item and SetItemText reach the controls through it.
  state.window = window;
  state.contact = ReadContact();
  SetTexts();
  ShowDetails();
  ShowIdleStatus();
  state.worker = std::make_unique<ModuleWorker>(window);
  // Last, so the controls the worker's reports are written to already have their texts and
  // columns.
  return state.worker->Start();
}

// The return value only says whether a message was handled. A result meant for the sender goes
// through DWLP_MSGRESULT, as for the list's drawing and the cursor. TakeReply turns the lParam of
// a worker's answer into a unique_ptr, so the reply is freed once its handler ends.
INT_PTR CALLBACK MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      if (!Init(window)) DestroyWindow(window);
      return TRUE;
    case WM_COMMAND:
      Command(LOWORD(wParam));
      return TRUE;
    case WM_NOTIFY: {
      const NMHDR& header = *reinterpret_cast<const NMHDR*>(lParam);
      if (header.idFrom == IDC_CERT_LIST && header.code == NM_CUSTOMDRAW) {
        SetWindowLongPtrW(window, DWLP_MSGRESULT,
                          PaintValidity(*reinterpret_cast<NMLVCUSTOMDRAW*>(lParam), state.rows));
        return TRUE;
      }
      Notified(header, lParam);
      return TRUE;
    }
    case WM_SETCURSOR:
      // The window stays usable: the arrow with the busy sign.
      if (state.busy == 0) return FALSE;
      SetCursor(LoadCursorW(nullptr, IDC_APPSTARTING));
      // Tells the system that the cursor is set; otherwise it would be replaced by the default
      // one.
      SetWindowLongPtrW(window, DWLP_MSGRESULT, TRUE);
      return TRUE;
    case kWorkerService:
      ServiceChanged(static_cast<ServiceState>(wParam));
      return TRUE;
    case kWorkerTokens:
      TokensListed(TakeReply<std::vector<TokenEntry>>(lParam));
      return TRUE;
    case kWorkerDetails:
      DetailsRead(TakeReply<DetailsReply>(lParam));
      return TRUE;
    case kWorkerProgress:
      // A late progress report must not overwrite the idle status.
      if (state.busy > 0)
        SetItemText(IDC_STATUS, FormatText(kTextReadingContainer, static_cast<int>(wParam),
                                           static_cast<int>(lParam)));
      return TRUE;
    case kWorkerStore:
      StoreUpdated(TakeReply<StoreReply>(lParam));
      return TRUE;
    case kAskToReplaceDefaultPin:
      AskToReplaceDefaultPin();
      return TRUE;
    case WM_CLOSE:
      // The dialog is modeless, so it is destroyed directly; EndDialog is for modal ones.
      DestroyWindow(window);
      return TRUE;
    case WM_DESTROY:
      // The module's thread ends after its current step; what it posts
      // from then on finds no window and is freed.
      state.worker.reset();
      PostQuitMessage(0);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

// The dialog is modeless: this returns at once, and the caller's message loop keeps it alive. Init
// has already run inside CreateDialogParamW, through WM_INITDIALOG.
HWND CreateMainWindow(HINSTANCE instance) {
  HWND window = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr, &MainProc, 0);
  if (window != nullptr) ShowWindow(window, SW_SHOW);
  return window;
}
}  // namespace tokenmgr
