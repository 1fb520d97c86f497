// Seam: what the token layer shows the user. win32: the module's dialogs and
// message boxes (ui/); host: a scripted answerer that records what was shown.
#pragma once
#include <cstdint>

#include "ui/transaction_info.h"

namespace vel {
using WindowRef = void*;

enum class MessageButtons { Ok, OkCancel };
enum class MessageIcon { None, Error };
constexpr int kButtonOk = 1;      // IDOK
constexpr int kButtonCancel = 2;  // IDCANCEL

WindowRef ForegroundWindowRef();
// Returns the button pressed (kButtonOk, kButtonCancel, or 0 when none could be shown).
int ShowMessage(WindowRef owner, const wchar_t* caption, const wchar_t* text,
                MessageButtons buttons, MessageIcon icon);

// The PIN dialog: 1 confirmed (PIN of 6-15 characters in pin, no terminator;
// pin zeroed by the caller, at least 16 bytes), 0 cancelled, -1 not created.
int EnterPin(const TransactionInfo* info, char* pin);

// One line of the device-selection dialog.
struct DeviceChoice {
  char DeviceName[256];
  char SerialNumber[128];
};
// The selection dialog: 1 with *chosen set on OK, 0 on Cancel.
int ChooseDevice(WindowRef owner, const DeviceChoice* choices, int count, int* chosen);

// The modeless wait dialog around key-pair generation.
int OpenWaitDialog(WindowRef* dialog);
int CloseWaitDialog(WindowRef dialog);
}  // namespace vel
