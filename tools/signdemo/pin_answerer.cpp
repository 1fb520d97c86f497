// The PIN answerer and window pictures.
#include "tools/signdemo/pin_answerer.h"

#include <cstdio>
#include <vector>

#include "support/wipe.h"
#include "ui/resource_ids.h"

namespace signdemo {
namespace {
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

PinAnswerer::PinAnswerer(std::string pin, std::wstring pictures)
    : pin_(std::move(pin)), pictures_(std::move(pictures)), thread_([this] { Watch(); }) {}

PinAnswerer::~PinAnswerer() {
  stop_ = true;
  thread_.join();
  vel::SecureWipe(pin_.data(), pin_.size());
}

void PinAnswerer::Watch() {
  HWND last = nullptr;
  while (!stop_) {
    Search search;
    EnumWindows(MatchPinDialog, reinterpret_cast<LPARAM>(&search));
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
    PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(search.found, IDOK)));
  }
}

bool SaveWindowPicture(HWND window, const std::wstring& path) {
  RECT bounds{};
  GetWindowRect(window, &bounds);
  const int width = bounds.right - bounds.left;
  const int height = bounds.bottom - bounds.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, bounds.left, bounds.top, SRCCOPY);
  SelectObject(memory, previous);

  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  const int stride = (width * 3 + 3) & ~3;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(stride) * height);
  const int lines = GetDIBits(memory, bitmap, 0, height, pixels.data(),
                              reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (lines != height) return false;

  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
  FILE* out = _wfopen(path.c_str(), L"wb");
  if (out == nullptr) return false;
  const bool written = fwrite(&file, sizeof file, 1, out) == 1 &&
                       fwrite(&header, sizeof header, 1, out) == 1 &&
                       fwrite(pixels.data(), pixels.size(), 1, out) == 1;
  return fclose(out) == 0 && written;
}
}  // namespace signdemo
