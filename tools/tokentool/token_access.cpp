// The token lock, the device list, choosing and opening a token and finding
// a container.
#include "tools/tokentool/token_access.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "card/status.h"
#include "platform/transport.h"

namespace tokentool {
namespace {
// The list of a pipe reply never exceeds the pipe buffer; the rest stays zero.
constexpr int kListCapacity = vel::kPipeBufferSize + 10;
constexpr int kSerialCapacity = 32;

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because toupper is undefined for a negative argument other than
           // EOF, which a byte above 127 becomes where char is signed.
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// A list index: decimal digits only, below the number of tokens.
std::optional<std::size_t> IndexOf(const std::string& selector, std::size_t count) {
  // An empty selector would pass all_of and then make stoul throw; the limit of three digits keeps
  // the number far from overflow. Leading zeros are accepted, so "007" is index 7.
  if (selector.empty() || selector.size() > 3 ||
      !std::all_of(selector.begin(), selector.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::size_t index = std::stoul(selector);
  // With three tokens, "2" selects the last one and "3" gives no index, so Choose goes on to
  // compare it as a serial.
  if (index >= count) return std::nullopt;
  return index;
}

// The serial as shown, or the token's full 16 digits of a shortened one.
bool SameSerial(const std::string& shown, const std::string& selector) {
  // A shown serial of ten characters also matches with six zeros in front: "1234567890" is found
  // by "0000001234567890". An empty one, which ReadSerial returns on failure, matches nothing.
  constexpr std::size_t kShortSerial = 10;
  return !shown.empty() && (SameText(shown, selector) ||
                            (shown.size() == kShortSerial && SameText("000000" + shown, selector)));
}

// Opens the token just long enough to read its serial. One that does not open gives an empty text,
// so Choose passes over it instead of failing.
std::string SerialOf(const ModuleApi& api, const std::string& name) {
  DeviceHandle handle = 0;
  api.VelCSP_OpenDev(name.c_str(), static_cast<int>(name.size()), &handle);
  if (handle == 0) return std::string();
  std::string serial = ReadSerial(api, handle);
  api.VelCSP_CloseDev(handle);
  return serial;
}
}  // namespace

TokenLock::TokenLock(const ModuleApi& api) : api_(api), held_(api.LockUKey() == 1) {
  if (!held_) tokentool::Fail(kExitFailure, "the token is busy (lock not obtained)");
}

TokenLock::~TokenLock() {
  if (held_) api_.UnlockUKey();
}

bool ListDevices(const ModuleApi& api, std::vector<std::string>* names) {
  names->clear();
  int length = 0;
  int count = 0;
  if (api.VelCSP_ListAllDev(nullptr, &length, &count) != 0) return false;
  // No tokens is a success with an empty list; Choose can thus tell kExitNoToken from
  // kExitNoService.
  if (count <= 0) return true;
  std::unique_ptr<char[]> list(new char[kListCapacity]());
  if (api.VelCSP_ListAllDev(list.get(), &length, &count) != 0) return false;
  // Stopping one byte short of the buffer's size matters below: after the last name, at may step
  // one past end and still points no further than just behind the buffer.
  if (length < 0 || length > kListCapacity - 1) length = kListCapacity - 1;
  const char* at = list.get();
  const char* end = list.get() + length;
  for (int i = 0; i < count && at < end; ++i) {
    // A zero byte ends each name. For the bytes A, 0, B, C, 0 and length 5, at moves from 0 to 2
    // to 5 and the loop stops; a last name without its zero is cut at end.
    const std::size_t nameLength = strnlen(at, end - at);
    names->emplace_back(at, nameLength);
    at += nameLength + 1;
  }
  return true;
}

std::string ReadSerial(const ModuleApi& api, DeviceHandle handle) {
  char serial[kSerialCapacity] = {};
  if (api.VelXe_GetSn(handle, serial) != vel::kSwSuccess) return std::string();
  return std::string(serial, strnlen(serial, sizeof serial));
}

LockedToken::LockedToken(const ModuleApi& api, const std::string& selector)
    : api_(api), lock_(api) {
  // Without the lock no token is touched: status_ keeps its initial kExitFailure, and TokenLock
  // has already reported the reason.
  if (lock_.Held()) status_ = Choose(selector);
}

LockedToken::~LockedToken() {
  // This body runs before the members are destroyed, so the token is closed while lock_ still
  // holds the token lock.
  if (handle_ != 0) api_.VelCSP_CloseDev(handle_);
}

// A name first, then an index of the list, then a serial (any letter case).
int LockedToken::Choose(const std::string& selector) {
  std::vector<std::string> names;
  if (!ListDevices(api_, &names))
    return tokentool::Fail(kExitNoService, "the device service did not list the tokens");
  if (names.empty()) return tokentool::Fail(kExitNoToken, "no token is inserted");
  if (selector.empty()) {
    name_ = names.front();
  } else if (std::find(names.begin(), names.end(), selector) != names.end()) {
    name_ = selector;
  } else if (const auto index = IndexOf(selector, names.size())) {
    name_ = names[*index];
  } else {
    for (const std::string& name : names)
      if (SameSerial(SerialOf(api_, name), selector)) name_ = name;
    if (name_.empty())
      return tokentool::Fail(kExitNoToken, "no inserted token has the index, serial or name \"%s\"",
                             selector.c_str());
  }
  api_.VelCSP_OpenDev(name_.c_str(), static_cast<int>(name_.size()), &handle_);
  // The member Fail works only from here on, because Present looks up name_; the failures above
  // come before a name is chosen and call tokentool::Fail directly.
  if (handle_ == 0) return Fail(kExitFailure, "the token cannot be opened");
  return kExitOk;
}

bool LockedToken::Present() const {
  std::vector<std::string> names;
  // The list is fetched anew on each call, and a list that cannot be fetched counts as the token
  // being gone.
  return ListDevices(api_, &names) && std::find(names.begin(), names.end(), name_) != names.end();
}

int LockedToken::Fail(int code, const char* reason) const {
  if (!Present())
    return tokentool::Fail(kExitNoToken, "the token \"%s\" was removed", name_.c_str());
  return tokentool::Fail(code, "%s", reason);
}

int ListContainers(const LockedToken& token, std::vector<NamedContainer>* containers) {
  const ModuleApi& api = token.Api();
  if (!HasExport(api.Vel_TokenListContainer, "Vel_TokenListContainer")) return kExitFailure;
  char name[vel::kContainerNameSize + 1] = {};
  ContainerRecord record = {};
  int result = api.Vel_TokenListContainer(token.Handle(), 1, name, &record);
  // The first call passes 1 to start the directory and the later ones 0 to continue it. Both
  // buffers are reused, so push_back has to copy them.
  for (; result == vel::kTokenOk;
       result = api.Vel_TokenListContainer(token.Handle(), 0, name, &record))
    containers->push_back({name, record});
  // Containers found before a failure stay in the vector, so the returned code decides whether the
  // list is complete.
  if (result != vel::kTokenEndOfList)
    return token.Fail(kExitFailure, "the container directory cannot be read");
  return kExitOk;
}

int FindContainer(const LockedToken& token, const std::string& name, ContainerRecord* record) {
  const ModuleApi& api = token.Api();
  if (!HasExport(api.Vel_TokenFindCon, "Vel_TokenFindCon")) return kExitFailure;
  const int result = api.Vel_TokenFindCon(token.Handle(), name.c_str(), record);
  if (result == vel::kTokenOk) return kExitOk;
  if (result == vel::kTokenNotFound)
    return Fail(kExitNotFound, "the token has no container \"%s\"", name.c_str());
  return token.Fail(kExitFailure, "the container directory cannot be read");
}

KeyPairPaths ChoosePair(const ContainerRecord& record, bool exchange) {
  // The paths point into the caller's record, which must outlive the result; only the key number
  // is copied.
  if (exchange)
    return {&record.ExchCert, &record.ExchPublic, &record.ExchPrivate, record.ExchKeyNumber};
  return {&record.SignCert, &record.SignPublic, &record.SignPrivate, record.SignKeyNumber};
}

const char* PairName(bool exchange) { return exchange ? "exchange" : "signature"; }
}  // namespace tokentool
