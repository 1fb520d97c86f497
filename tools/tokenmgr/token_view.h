// What the window shows of a token's PINs and what it offers: from the flags
// and try counts the module reports, without a window, so that the host tier
// checks it.
#pragma once
#include <string>

namespace tokenmgr {
// What Velxe_GetPinTime answers when the token gives no try count.
constexpr int kTriesUnknown = 255;

struct PinFacts {
  bool defaultPin = false;        // Vel_IsDefaultPin: the delivered user PIN is still set
  int retryLimit = 0;             // Vel_GetPinMaxTryTimes: 6 or 10, 0 when unknown
  int userTries = kTriesUnknown;  // Velxe_GetPinTime: 0 when blocked
  int soTries = kTriesUnknown;
};

// "8 of 10 tries left", "8 tries left" without a limit, or unknown.
std::wstring TriesText(int tries, int retryLimit);
// The user PIN's state. contact, when not empty, is whom the customer calls
// to have a blocked PIN unblocked.
std::wstring UserPinText(const PinFacts& facts, const std::wstring& contact);
std::wstring SoPinText(const PinFacts& facts);

// A blocked PIN is not offered for a change: trying costs nothing but the
// customer's time, since the token refuses every try.
bool UserChangeOffered(const PinFacts& facts);
bool SoChangeOffered(const PinFacts& facts);
// On start the manager says that the delivered PIN is still set and offers
// the change first, unless the PIN is blocked.
bool AsksToReplaceDefaultPin(const PinFacts& facts);

// The status line for the number of tokens inserted.
std::wstring TokenCountText(int count);
}  // namespace tokenmgr
