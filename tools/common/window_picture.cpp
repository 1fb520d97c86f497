// Window captures and their BMP files.
#include "tools/common/window_picture.h"

#include <cstdio>

namespace vel {
// Copies a window's rectangle off the screen into a 24-bit picture and writes such a picture out
// as a BMP file. CaptureWindow fills header, stride and pixels together, and SaveBitmapFile puts
// header and pixels unchanged behind a file header, so it needs a picture from a successful
// capture.
bool CaptureWindow(HWND window, WindowPicture* picture) {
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
  // GetDIBits requires a bitmap that is not selected into a device context, so the previous one
  // goes back first.
  SelectObject(memory, previous);

  BITMAPINFOHEADER& header = picture->header;
  header = {};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  // BMP rows end on a 4-byte boundary: a width of 5 gives 15 bytes, plus 3 is 18, masked to 16.
  picture->stride = (width * 3 + 3) & ~3;
  picture->pixels.assign(static_cast<std::size_t>(picture->stride) * height, 0);
  const int lines = GetDIBits(memory, bitmap, 0, height, picture->pixels.data(),
                              reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return lines == height;
}

bool SaveBitmapFile(const WindowPicture& picture, const std::wstring& path) {
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof picture.header;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(picture.pixels.size());
  FILE* out = _wfopen(path.c_str(), L"wb");
  if (out == nullptr) return false;
  const bool written = fwrite(&file, sizeof file, 1, out) == 1 &&
                       fwrite(&picture.header, sizeof picture.header, 1, out) == 1 &&
                       fwrite(picture.pixels.data(), picture.pixels.size(), 1, out) == 1;
  // fclose stands first so that the file is closed after a failed write too, and a failed final
  // flush counts as failure.
  return fclose(out) == 0 && written;
}
}  // namespace vel
