// The loop around every PIN-protected token operation: PIN from the cache or
// the dialog, the protected step, the judgement of its status and the retries.
#include <cstring>
#include <cwchar>

#include "card/apdu.h"
#include "card/session.h"
#include "card/status.h"
#include "platform/ui.h"
#include "support/log.h"
#include "support/wipe.h"
#include "token/identity.h"
#include "token/no_ui.h"
#include "token/pin.h"
#include "token/pin_use.h"
#include "ui/messages.h"

namespace vel {
namespace {
constexpr int kNoTryCount = 255;
constexpr int kMessageSize = 256;
constexpr int kSessionKeyBuffer = 20;  // hmac_sha output; the session uses 16

// The PIN of one run, wiped however the run ends.
struct PinBuffer {
  char text[kPinFieldSize] = {};
  PinBuffer() = default;
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;
  ~PinBuffer() { SecureWipe(text, sizeof text); }
};

// Caption first: the lookup buffer is shared, so it is copied before the body
// is looked up.
void CopyCaption(wchar_t (&caption)[kMessageSize]) {
  std::wcsncpy(caption, LoadUiText(kMsgPrompt), kMessageSize - 1);
  // wcsncpy adds no terminator when the text fills all 255 characters.
  caption[kMessageSize - 1] = L'\0';
}

void ShowPinBlocked(WindowRef owner) {
  if (!MayShowUi(UiNeed::Notice)) return;
  wchar_t caption[kMessageSize];
  CopyCaption(caption);
  ShowMessage(owner, caption, LoadUiText(kMsgPinLocked), MessageButtons::OkCancel,
              MessageIcon::Error);
}

// True when the user chose to try again.
bool AskRetryAfterWrongPin(WindowRef owner, int triesLeft) {
  if (!MayShowUi(UiNeed::Answer)) return false;
  wchar_t caption[kMessageSize];
  CopyCaption(caption);
  wchar_t text[kMessageSize];
  // The looked-up text is itself the format for triesLeft; if formatting fails, the box appears
  // with an empty body.
  if (std::swprintf(text, kMessageSize, LoadUiText(kMsgWrongPin), triesLeft) < 0) text[0] = L'\0';
  return ShowMessage(owner, caption, text, MessageButtons::OkCancel, MessageIcon::None) ==
         kButtonOk;
}
}  // namespace

PinSession::~PinSession() {
  // The flag is set only after OpenSmSession succeeded, so a failed Open leaves nothing to close.
  if (open) CloseSmSession(&record);
}

int PinSession::Open(DeviceHandle handle, int keyReference, const std::uint8_t* hostRandom,
                     const char* secret, int length) {
  std::uint8_t key[kSessionKeyBuffer] = {};
  int keyLength = 0;
  const auto* secretBytes = reinterpret_cast<const std::uint8_t*>(secret);
  int status = hostRandom != nullptr
                   ? DeriveSessionKeyWith(handle, keyReference, hostRandom, secretBytes, length,
                                          key, &keyLength)
                   : DeriveSessionKey(handle, keyReference, secretBytes, length, key, &keyLength);
  if (status == kSwSuccess) status = OpenSmSession(handle, &record, key, keyLength);
  open = status == kSwSuccess;
  // Reached on failure too, so the derived key does not stay on the stack.
  SecureWipe(key, sizeof key);
  return status;
}

int JudgePinSmRv(DeviceHandle handle, int status, const char* serial, const char* pin,
                 int pinLength) {
  const WindowRef owner = ForegroundWindowRef();
  WriteLog("JudgePinSmRv! sn = %s, rv=0x%X", serial, static_cast<unsigned>(status));
  switch (status) {
    case kSwSuccess:
      PinCacheStore(serial, pin, pinLength);
      return kJudgeSuccess;
    case kSwWrongPinMac: {
      // Without this the next run would find the same wrong PIN in the cache and spend another try
      // on it.
      ClearPinFromMem(serial);
      const int triesLeft = Velxe_GetPinTime(handle, kKeyRefUserPin, 0);
      if (triesLeft == 0) {
        ShowPinBlocked(owner);
        return kJudgeStop;
      }
      // The count is unknown here, so there is no number to show and no retry is offered.
      if (triesLeft == kNoTryCount) return kJudgeStop;
      return AskRetryAfterWrongPin(owner, triesLeft) ? kJudgeRetry : kJudgeStop;
    }
    case kSwPinBlocked:
      ClearPinFromMem(serial);
      ShowPinBlocked(owner);
      return kJudgeStop;
    default:
      return kJudgeStop;
  }
}

int RunWithPin(DeviceHandle handle, const PinLogLines& lines, const TransactionInfo* info,
               bool honoursCachedPin, const PinPreparation& prepare, const PinStep& step) {
  char serial[kPinSerialSize] = {};
  if (VelXe_GetSn(handle, serial) != kSwSuccess) return -1;
  if (prepare) {
    const int prepared = prepare();
    if (prepared != 0) return prepared;
  }
  const CachedPinUse use = CurrentCachedPinUse();
  for (int run = 0; run < kPinMaxRuns; ++run) {
    if (use == CachedPinUse::LoopRule && honoursCachedPin && !CachedPinUsable)
      ClearPinFromMem(serial);
    PinBuffer pin;
    const bool typed = use == CachedPinUse::Ask || PinCacheLookup(serial, pin.text) != 0;
    if (typed) {
      // Without a dialog there is no PIN, and no dialog lines for the log.
      if (!MayShowUi(UiNeed::Answer)) return -1;
      WriteLog("%s", lines.begin);
      const int dialog = EnterPin(info, pin.text);
      WriteLog("%s%X", lines.endPrefix, static_cast<unsigned>(dialog));
      if (dialog != 1) return -1;
    }
    pin.text[kPinMaxLength] = '\0';
    const int length = static_cast<int>(std::strlen(pin.text));
    if (length == 0) return -1;
    const int judgement = JudgePinSmRv(handle, step(pin.text, length), serial, pin.text, length);
    if (judgement == kJudgeSuccess) {
      if (honoursCachedPin) CachedPinUsable = false;
      if (typed) NotePinTyped();
      return 0;
    }
    if (judgement == kJudgeStop) return -1;
  }
  return -1;
}
}  // namespace vel

VEL_API int VEL_WINAPI Velxe_GetPinTime(DeviceHandle handle, int keyReference, int) {
  using namespace vel;
  const int status = VerifyPin(handle, keyReference, nullptr, 0, nullptr);
  if (status >= 0 && (status & kSwTriesLeftMask) == kSwTriesLeftBase) return status - kSwTriesLeftBase;
  return status == kSwPinBlocked ? 0 : kNoTryCount;
}
