// The PIN change dialog: the current PIN and the new one twice, in PIN
// fields (pin_field.h). The change runs on the module's thread while the
// dialog waits; a wrong current PIN keeps it open with the tries left.
#pragma once
#include <windows.h>

#include <string>

#include "tools/tokenmgr/module_worker.h"
#include "tools/tokenmgr/token_view.h"

namespace tokenmgr {
// Sent to the open dialog when its token has left the device list.
constexpr UINT kPinDialogTokenGone = WM_APP + 20;

struct PinChangeSetup {
  ModuleWorker* worker;
  std::string name;     // the device name
  std::wstring serial;  // as the list shows it
  PinKind kind;
  PinFacts facts;
  std::wstring contact;  // whom to call for a blocked PIN; may be empty
  HWND* openDialog;      // holds the dialog's window while it is open
};

enum class PinDialogResult { kCancelled, kChanged, kBlocked, kRemoved };

PinDialogResult RunPinChangeDialog(HWND owner, const PinChangeSetup& setup);
}  // namespace tokenmgr
