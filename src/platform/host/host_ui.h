// The scripted answerer behind the UI seam in the test tiers: answers queued
// by the test, and a record of everything shown.
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace vel::host {
struct ShownMessage {
  std::wstring caption;
  std::wstring text;
  MessageButtons buttons;
  MessageIcon icon;
  WindowRef owner;
};

struct PinAnswer {
  int result;       // what EnterPin returns
  std::string pin;  // copied into the caller's buffer when result is 1
};

struct PinPrompt {
  bool withTransaction;
  int lineCount;        // the info's count when given
  bool waitDialogOpen;  // a wait dialog was open when the PIN was asked
  std::vector<std::u16string> lines;  // the transaction lines shown
};

struct UiScript {
  std::deque<int> messageAnswers;  // buttons to press; kButtonOk when empty
  std::deque<PinAnswer> pinAnswers;  // EnterPin gives 0 (cancel) when empty
  std::deque<int> deviceChoices;     // index chosen; -1 = Cancel; Cancel when empty
  std::vector<ShownMessage> messages;
  std::vector<PinPrompt> pinPrompts;
  std::vector<std::vector<DeviceChoice>> deviceDialogs;
  int waitOpened = 0;
  int waitClosed = 0;
  WindowRef foreground = reinterpret_cast<WindowRef>(0x1234);
};

// The script of the current test; ResetUi starts a fresh one.
UiScript& Ui();
void ResetUi();
}  // namespace vel::host
