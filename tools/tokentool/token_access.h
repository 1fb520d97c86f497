// What every token command shares: the token lock around a command's
// sequence, the device list, choosing a token by index, serial or name,
// telling a removed token from a failing one, and the container lookup.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "tools/tokentool/module_api.h"
#include "tools/tokentool/options.h"
#include "tools/tokentool/outcome.h"

namespace tokentool {
// Holds the cross-process token lock for the life of the object.
class TokenLock {
 public:
  explicit TokenLock(const ModuleApi& api);
  ~TokenLock();
  TokenLock(const TokenLock&) = delete;
  TokenLock& operator=(const TokenLock&) = delete;
  bool Held() const { return held_; }

 private:
  const ModuleApi& api_;
  bool held_;
};

// The device names in list order; false with a message when listing fails.
bool ListDevices(const ModuleApi& api, std::vector<std::string>* names);

// The token's serial text, or an empty text when it cannot be read.
std::string ReadSerial(const ModuleApi& api, DeviceHandle handle);

// The token lock, then the token that --token chooses (the first listed when
// none is given) opened, for the life of the object: how every single-token
// command begins. Status() is kExitOk, or the exit code of what failed (the
// reason is on stderr by then).
class LockedToken {
 public:
  LockedToken(const ModuleApi& api, const std::string& selector);
  ~LockedToken();
  LockedToken(const LockedToken&) = delete;
  LockedToken& operator=(const LockedToken&) = delete;
  int Status() const { return status_; }
  DeviceHandle Handle() const { return handle_; }
  const std::string& Name() const { return name_; }
  const ModuleApi& Api() const { return api_; }

  // True while the token is still in the device list.
  bool Present() const;
  // A token-layer call failed: "the token ... was removed" with kExitNoToken
  // when it has left the list, else the given reason with the given code.
  int Fail(int code, const char* reason) const;

 private:
  int Choose(const std::string& selector);

  const ModuleApi& api_;
  TokenLock lock_;
  std::string name_;
  DeviceHandle handle_ = 0;
  int status_ = kExitFailure;
};

struct NamedContainer {
  std::string name;
  ContainerRecord record;
};
// The token's containers in directory order: kExitOk or the failure's code.
int ListContainers(const LockedToken& token, std::vector<NamedContainer>* containers);

// The container's record: kExitOk, kExitNotFound, or the failure's code.
int FindContainer(const LockedToken& token, const std::string& name, ContainerRecord* record);

// The certificate, public-key and private-key paths and the key number of
// the pair the options choose.
struct KeyPairPaths {
  const ContainerPath* certificate;
  const ContainerPath* publicKey;
  const ContainerPath* privateKey;
  int keyNumber;
};
KeyPairPaths ChoosePair(const ContainerRecord& record, bool exchange);
const char* PairName(bool exchange);
}  // namespace tokentool
