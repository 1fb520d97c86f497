// Module start and end: the module's application object and the library entry
// point that drives it.
#include <windows.h>

#include "device/pipe.h"
#include "provider/kept_signature.h"
#include "support/app.h"
#include "support/lock.h"
#include "support/startup.h"
#include "token/pin.h"

namespace vel {
namespace {
// GetVersion reports the 9x family with the top bit set.
bool IsNineXFamily() { return (GetVersion() & 0x80000000u) != 0; }

class ModuleApp final : public LibraryApp {
 public:
  bool InitInstance() override {
    ChooseUiLanguage();
    ReadLogDirectory();
    // The 9x family has no device channel: the module loads without a pipe.
    if (IsNineXFamily()) return true;
    // A token may change hands while its device service is away.
    SetServiceLostHandler(WipePinCache);
    return ConnectDevicePipe();
  }

  int ExitInstance() override {
    if (!IsNineXFamily()) CloseDevicePipe();
    // No PIN, nor the last signature, outlives the module in the process's memory.
    WipePinCache();
    WipeKeptSignature(nullptr);
    CloseTokenLock();
    return LibraryApp::ExitInstance();
  }
};

ModuleApp theApp;
// Set from a successful InitInstance until ExitInstance, so that the detach
// notification the loader sends after a failed load ends nothing twice.
bool started = false;

BOOL DriveLibraryApp(LibraryApp& app, DWORD reason) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      started = app.InitInstance();
      if (!started) app.ExitInstance();
      return started ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      if (started) app.ExitInstance();
      started = false;
      return TRUE;
    default:
      return TRUE;
  }
}
}  // namespace
}  // namespace vel

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  return vel::DriveLibraryApp(vel::theApp, reason);
}
