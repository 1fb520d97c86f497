// The tool's commands. Each takes the loaded module and the parsed options and
// returns the process exit code.
#pragma once
#include "tools/tokentool/token_access.h"

namespace tokentool {
int CommandList(const ModuleApi& api, const Options& options);
int CommandContainers(const ModuleApi& api, const Options& options);
int CommandInfo(const ModuleApi& api, const Options& options);
int CommandTries(const ModuleApi& api, const Options& options);

int CommandVerify(const ModuleApi& api, const Options& options, bool securityOfficer);
int CommandChange(const ModuleApi& api, const Options& options, bool securityOfficer);

int CommandCreateContainer(const ModuleApi& api, const Options& options);
int CommandDeleteContainer(const ModuleApi& api, const Options& options);
int CommandGenKey(const ModuleApi& api, const Options& options);
int CommandWriteCert(const ModuleApi& api, const Options& options);
int CommandReadCert(const ModuleApi& api, const Options& options);
int CommandSign(const ModuleApi& api, const Options& options);

// Registration as the provider CryptoAPI loads by name; no module needed.
int CommandRegister();
int CommandUnregister();

// With --pin-stdin, verifies the user PIN read from standard input first, so
// that the module's cached PIN serves the following operation without the
// dialog; the cache is cleared again when the object ends.
class UserPinFirst {
 public:
  UserPinFirst(const ModuleApi& api, const Options& options, DeviceHandle handle);
  ~UserPinFirst();
  UserPinFirst(const UserPinFirst&) = delete;
  UserPinFirst& operator=(const UserPinFirst&) = delete;
  bool Ready() const { return ready_; }

 private:
  const ModuleApi& api_;
  bool verified_ = false;
  bool ready_ = false;
};
}  // namespace tokentool
