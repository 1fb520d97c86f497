// A window's area of the screen, read through the screen's device context,
// and its BMP file. Under Xvfb this reads what the framebuffer holds, also
// where a dump of the root window shows a box black.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace vel {
// 24-bit rows, bottom row first, each padded to stride bytes.
struct WindowPicture {
  BITMAPINFOHEADER header{};
  std::vector<unsigned char> pixels;
  int stride = 0;
};

bool CaptureWindow(HWND window, WindowPicture* picture);
bool SaveBitmapFile(const WindowPicture& picture, const std::wstring& path);
}  // namespace vel
