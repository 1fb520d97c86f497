#include <cstring>
#include <utility>

#include "platform/host/host_ui.h"

namespace vel {
namespace {
host::UiScript script;
}  // namespace

host::UiScript& host::Ui() { return script; }
// Assigns in place, so references obtained from Ui() stay valid and see the fresh script.
void host::ResetUi() { script = UiScript{}; }

WindowRef ForegroundWindowRef() { return script.foreground; }

int ShowMessage(WindowRef owner, const wchar_t* caption, const wchar_t* text,
                MessageButtons buttons, MessageIcon icon) {
  script.messages.push_back({caption, text, buttons, icon, owner});
  if (script.messageAnswers.empty()) return kButtonOk;
  const int answer = script.messageAnswers.front();
  script.messageAnswers.pop_front();
  return answer;
}

int EnterPin(const TransactionInfo* info, char* pin) {
  host::PinPrompt prompt{info != nullptr, info ? info->Count : 0,
                         script.waitOpened > script.waitClosed, {}};
  for (int i = 0; info != nullptr && i < info->Count && i < 64; ++i)
    prompt.lines.emplace_back(info->Lines[i]);
  script.pinPrompts.push_back(std::move(prompt));
  if (script.pinAnswers.empty()) return 0;
  const host::PinAnswer answer = script.pinAnswers.front();
  script.pinAnswers.pop_front();
  if (answer.result == 1) std::memcpy(pin, answer.pin.data(), answer.pin.size());
  return answer.result;
}

int ChooseDevice(WindowRef, const DeviceChoice* choices, int count, int* chosen) {
  script.deviceDialogs.emplace_back(choices, choices + count);
  if (script.deviceChoices.empty()) return 0;
  const int answer = script.deviceChoices.front();
  script.deviceChoices.pop_front();
  if (answer < 0) return 0;
  *chosen = answer;
  return 1;
}

int OpenWaitDialog(WindowRef* dialog) {
  // The new count doubles as the dialog's handle, so the first is 1 and not null.
  ++script.waitOpened;
  *dialog = reinterpret_cast<WindowRef>(static_cast<std::intptr_t>(script.waitOpened));
  return 1;
}

int CloseWaitDialog(WindowRef) {
  ++script.waitClosed;
  return 1;
}
}  // namespace vel
