// The PIN answerer and window pictures.
#include "tools/signdemo/pin_answerer.h"

#include <cstdio>

#include "support/wipe.h"
#include "tools/common/window_picture.h"
#include "ui/resource_ids.h"

namespace signdemo {
namespace {
// Looks for this process's PIN dialogs by polling the top-level windows on a second thread, and
// for a new one saves a picture, types the PIN and presses OK. The constructor starts the thread
// in Watch, and the destructor stops and joins it.
constexpr DWORD kPollMs = 50;
constexpr DWORD kSettleMs = 300;  // the dialog draws its lines before the picture

struct Search {
  HWND found = nullptr;
};

// A visible dialog of this process with the PIN field.
BOOL CALLBACK MatchPinDialog(HWND window, LPARAM data) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != GetCurrentProcessId() || !IsWindowVisible(window) ||
      GetDlgItem(window, IDC_PIN_FIELD) == nullptr)
    return TRUE;
  reinterpret_cast<Search*>(data)->found = window;
  return FALSE;
}
}  // namespace

// thread_ is declared last in the class, so pin_, pictures_, stop_ and answered_ are ready before
// Watch reads them.
PinAnswerer::PinAnswerer(std::string pin, std::wstring pictures)
    : pin_(std::move(pin)), pictures_(std::move(pictures)), thread_([this] { Watch(); }) {}

PinAnswerer::~PinAnswerer() {
  stop_ = true;
  // Watch reads pin_, so the wipe has to wait for the join.
  thread_.join();
  vel::SecureWipe(pin_.data(), pin_.size());
}

void PinAnswerer::Watch() {
  HWND last = nullptr;
  while (!stop_) {
    Search search;
    EnumWindows(MatchPinDialog, reinterpret_cast<LPARAM>(&search));
    // An answered dialog can stay visible for a while; remembering its handle keeps it from being
    // answered twice.
    if (search.found == nullptr || search.found == last) {
      Sleep(kPollMs);
      continue;
    }
    last = search.found;
    Sleep(kSettleMs);
    const int number = ++answered_;
    const std::wstring picture = pictures_ + L"\\pin-dialog-" + std::to_wstring(number) + L".bmp";
    if (!SaveWindowPicture(search.found, picture))
      std::fprintf(stderr, "signdemo: the picture of the PIN dialog was not saved\n");
    HWND field = GetDlgItem(search.found, IDC_PIN_FIELD);
    for (char c : pin_) SendMessageW(field, WM_CHAR, static_cast<unsigned char>(c), 1);
    // SendMessageW has delivered the characters by now; OK is posted, so this thread does not wait
    // for its handling.
    PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(search.found, IDOK)));
  }
}

bool SaveWindowPicture(HWND window, const std::wstring& path) {
  vel::WindowPicture picture;
  return vel::CaptureWindow(window, &picture) && vel::SaveBitmapFile(picture, path);
}
}  // namespace signdemo
