// What every token command shares: the parsed options, the exit codes, the
// token lock around a command's sequence, the device list, the opened token
// and the container lookup.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "tools/tokentool/module_api.h"

namespace tokentool {
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string command;
  std::vector<std::string> arguments;  // the command's positional arguments
  std::string device;                  // --device NAME; empty = the first token
  bool pinStdin = false;               // --pin-stdin
  bool exchange = false;               // --exchange: the exchange key pair
};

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

// The token named by --device, or the first one, opened for the life of the
// object; Handle() is 0 (and the reason is on stderr) when that failed.
class OpenToken {
 public:
  OpenToken(const ModuleApi& api, const std::string& device);
  ~OpenToken();
  OpenToken(const OpenToken&) = delete;
  OpenToken& operator=(const OpenToken&) = delete;
  DeviceHandle Handle() const { return handle_; }
  const std::string& Name() const { return name_; }

 private:
  bool Open(const std::string& name);

  const ModuleApi& api_;
  std::string name_;
  DeviceHandle handle_ = 0;
};

// The token lock, then the token named by --device (or the first one), for
// the life of the object: how every single-token command begins. Handle() is
// 0, with the reason on stderr, when either failed.
class LockedToken {
 public:
  LockedToken(const ModuleApi& api, const std::string& device);
  DeviceHandle Handle() const { return token_ ? token_->Handle() : 0; }
  const std::string& Name() const { return token_->Name(); }

 private:
  TokenLock lock_;
  std::optional<OpenToken> token_;
};

// The token's serial text, or an empty text when it cannot be read.
std::string ReadSerial(const ModuleApi& api, DeviceHandle handle);

// The container's record; false with a message when it is missing.
bool FindContainer(const ModuleApi& api, DeviceHandle handle, const std::string& name,
                   ContainerRecord* record);

// The certificate, public-key and private-key paths and the key number of
// the pair the options choose.
struct KeyPairPaths {
  const ContainerPath* certificate;
  const ContainerPath* publicKey;
  const ContainerPath* privateKey;
  int keyNumber;
};
KeyPairPaths ChoosePair(const ContainerRecord& record, bool exchange);

// Upper-case hexadecimal of the bytes.
std::string Hex(const std::uint8_t* bytes, std::size_t count);
}  // namespace tokentool
