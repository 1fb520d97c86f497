// Parses and runs one control command against the device service.
#include "sim/service/control_commands.h"

#include <charconv>
#include <exception>
#include <sstream>
#include <vector>

#include "sim/service/faults.h"
#include "sim/service/trace.h"
#include "sim/token/token_state.h"

namespace sim {
namespace {
constexpr char kHelp[] =
    "list | remove NAME | insert NAME | add | set-pin NAME KEYREF PIN | "
    "set-tries NAME KEYREF N | "
    "fault no-reply|short|wrong-length|corrupt-mac|garble|oversized|delay MS | "
    "fault list | fault clear | remove-after N | trace-on | trace-off | trace | trace-clear | "
    "quit   (NAME: device name or number)";
constexpr char kFaultUsage[] =
    "error: usage: "
    "fault no-reply|short|wrong-length|corrupt-mac|garble|oversized|delay MS|list|clear";
// One minute, inclusive; a delay of 0 is accepted too.
constexpr int kMaxDelayMs = 60000;

// Splits at white space and drops runs of it, so no word is ever empty, and a blank command gives
// an empty list, which is answered with the help text.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The whole word must be a number that fits an int: "5x", "+5" and an empty text give nothing,
// while "-5" passes, so callers check the range themselves.
std::optional<int> Number(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Words first..last-1 joined as a device name; a lone number names "VEL USB Token N".
std::string TokenName(const std::vector<std::string>& words, std::size_t first, std::size_t last) {
  std::string name;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) name += ' ';
    name += words[i];
  }
  // "2" becomes "VEL USB Token 2", the same name as when it is written out in four words. A
  // negative number stays plain text and so matches no numbered device.
  const std::optional<int> number = Number(name);
  return number && *number >= 0 ? TokenDeviceName(*number) : name;
}

// Removed tokens are listed as well, since insert needs their names. Tabs separate the columns
// because the names contain spaces.
std::string Listing(const DeviceService& service) {
  std::string text;
  for (const TokenStatus& token : service.Tokens()) {
    text += token.name + "\t" + (token.inserted ? "inserted" : "removed") + "\t" +
            token.serialHex + "\n";
  }
  return text.empty() ? "no tokens\n" : text;
}

std::string TraceText(const DeviceService& service) {
  const std::size_t dropped = service.TraceDropped();
  // The count of dropped entries makes the text non-empty, so "trace empty" is answered only when
  // nothing was dropped either.
  std::string text = dropped > 0 ? std::to_string(dropped) + " earlier entries dropped\n" : "";
  for (const TraceEntry& entry : service.Trace()) text += TraceEntryText(entry);
  return text.empty() ? "trace empty\n" : text;
}

// Needs at least two words, which FaultCommand checks before it calls.
std::optional<Fault> ParseFault(const std::vector<std::string>& words) {
  const std::optional<FaultKind> kind = FaultKindNamed(words[1]);
  if (!kind) return std::nullopt;
  if (*kind != FaultKind::Delay) {
    // A surplus word is refused rather than ignored: "fault short 5" gets the usage text.
    if (words.size() == 2) return Fault{*kind};
    return std::nullopt;
  }
  const std::optional<int> ms = words.size() == 3 ? Number(words[2]) : std::nullopt;
  if (ms && *ms >= 0 && *ms <= kMaxDelayMs) return Fault{FaultKind::Delay, *ms};
  return std::nullopt;
}

std::string FaultListing(const DeviceService& service) {
  std::string text;
  for (const Fault& fault : service.PendingFaults()) text += DescribeFault(fault) + "\n";
  return text.empty() ? "no faults\n" : text;
}

// "list" and "clear" are handled first because they are not kinds of fault. A new fault joins the
// end of the service's queue and waits there for a reply it fits.
ControlAnswer FaultCommand(DeviceService& service, const std::vector<std::string>& words) {
  if (words.size() == 2 && words[1] == "list") return {FaultListing(service)};
  if (words.size() == 2 && words[1] == "clear") {
    service.ClearFaults();
    return {"ok"};
  }
  const std::optional<Fault> fault = words.size() >= 2 ? ParseFault(words) : std::nullopt;
  if (!fault) return {kFaultUsage};
  service.InjectFault(*fault);
  return {"ok"};
}

// set-pin NAME KEYREF PIN and set-tries NAME KEYREF N: the name may hold spaces.
ControlAnswer SetCredential(DeviceService& service, const std::vector<std::string>& words) {
  const bool pin = words[0] == "set-pin";
  // The least is the verb, a one-word name, KEYREF and the value. The last two are counted from
  // the end because the name's length varies: in "set-pin VEL USB Token 0 1 1234", words 1 to 4
  // are the name, word 5 is the KEYREF and word 6 the PIN.
  if (words.size() < 4) return {std::string("error: usage: ") + words[0] + " NAME KEYREF " +
                                (pin ? "PIN" : "N")};
  const std::string name = TokenName(words, 1, words.size() - 2);
  const std::optional<int> keyReference = Number(words[words.size() - 2]);
  if (!keyReference || (*keyReference != 1 && *keyReference != 2)) {
    return {"error: KEYREF is 1 (user PIN) or 2 (SO PIN)"};
  }
  const std::string& value = words.back();
  // Only the upper bound needs a test, as Words yields no empty word.
  if (pin && value.size() > kMaxPinLength) return {"error: a PIN has 1 to 32 characters"};
  const std::optional<int> tries = Number(value);
  std::string refusal;
  // The function runs under the service's lock, so it must not call the service again. The retry
  // limit belongs to the token and can be read only here; a bad count is therefore carried out
  // through refusal.
  const bool found = service.WithToken(name, [&](SimToken& token) {
    if (pin) {
      token.SetPin(*keyReference, value);
    } else if (tries && *tries >= 0 && *tries <= token.RetryLimit()) {
      token.SetTriesLeft(*keyReference, *tries);
    } else {
      refusal = "error: N is a count of tries from 0 to " + std::to_string(token.RetryLimit());
    }
  });
  // An unknown token is reported before a bad count, which could not be judged without the token.
  if (!found) return {"error: unknown token " + name};
  return {refusal.empty() ? "ok" : refusal};
}

// Verbs without arguments match only when they stand alone, so "list 3" falls through to the
// unknown-command answer at the end.
ControlAnswer RunCommandWords(DeviceService& service, const std::vector<std::string>& words) {
  if (words.empty() || words[0] == "help") return {kHelp};
  const std::string& verb = words[0];
  if (verb == "list" && words.size() == 1) return {Listing(service)};
  if ((verb == "remove" || verb == "insert") && words.size() >= 2) {
    const std::string name = TokenName(words, 1, words.size());
    const bool done = verb == "remove" ? service.RemoveToken(name) : service.InsertToken(name);
    // False covers both an unknown name and a token already in the wanted state. Removing a
    // removed token thus answers "no inserted token" with its name.
    return {done ? "ok" : "error: no " + std::string(verb == "remove" ? "inserted" : "removed") +
                              " token " + name};
  }
  if (verb == "add" && words.size() == 1) return {"ok " + service.AddToken()};
  if (verb == "set-pin" || verb == "set-tries") return SetCredential(service, words);
  if (verb == "fault") return FaultCommand(service, words);
  if (verb == "remove-after" && words.size() == 2) {
    const std::optional<int> count = Number(words[1]);
    // Zero is refused here because RemoveAfterApdus takes it as a request to cancel the pending
    // removal.
    if (!count || *count < 1) return {"error: usage: remove-after N (N >= 1)"};
    service.RemoveAfterApdus(*count);
    return {"ok"};
  }
  if ((verb == "trace-on" || verb == "trace-off") && words.size() == 1) {
    service.SetTraceEnabled(verb == "trace-on");
    return {"ok"};
  }
  if (verb == "trace" && words.size() == 1) return {TraceText(service)};
  if (verb == "trace-clear" && words.size() == 1) {
    service.ClearTrace();
    return {"ok"};
  }
  // Nothing is stopped here: the quit flag leaves that to the caller, which still has the "ok" to
  // send.
  if (verb == "quit" && words.size() == 1) return {"ok", true};
  return {std::string("error: unknown command; ") + kHelp};
}
}  // namespace

ControlAnswer RunControlCommand(DeviceService& service, const std::string& command) {
  // A command that fails answers an error; the service goes on.
  try {
    return RunCommandWords(service, Words(command));
  } catch (const std::exception& e) {
    return {std::string("error: ") + e.what()};
  } catch (...) {
    return {"error: the command failed"};
  }
}
}  // namespace sim
