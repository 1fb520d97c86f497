// Answers the module's PIN dialogs of this process from a second thread, as a
// user at the keyboard would: a picture of each dialog is saved (BMP), the PIN
// typed, OK pressed. For runs without anybody at the display.
#pragma once
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

namespace signdemo {
class PinAnswerer {
 public:
  // pictures: the folder that receives pin-dialog-1.bmp, pin-dialog-2.bmp, ...
  PinAnswerer(std::string pin, std::wstring pictures);
  ~PinAnswerer();
  PinAnswerer(const PinAnswerer&) = delete;
  PinAnswerer& operator=(const PinAnswerer&) = delete;
  int Answered() const { return answered_; }

 private:
  void Watch();

  std::string pin_;
  std::wstring pictures_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// The window as it is on the screen, as a 24-bit BMP file.
bool SaveWindowPicture(HWND window, const std::wstring& path);
}  // namespace signdemo
