// Who created a module pipe instance: devsvc serves an instance only when the
// process on its server end runs as the current user, SYSTEM, LocalService or
// NetworkService, so that no other user's process can pose as a module and
// spend the tokens' PIN tries. Any program may load the module: the image is
// not checked.
#pragma once
#include <windows.h>

#include <string>

namespace devsvc {
// The decision alone, on the server process's token user; false for a null SID.
bool IsAllowedServerUser(PSID server, PSID currentUser);

struct ServerVerdict {
  bool allowed = false;
  DWORD processId = 0;  // 0 when it could not be learned
  std::string reason;   // why it was refused, or that it could not be checked
};

// Looks up the server process of the opened instance and decides. Windows
// versions without GetNamedPipeServerProcessId (before Vista) are served
// unchecked, with that as the reason.
ServerVerdict CheckPipeServer(HANDLE pipe);
}  // namespace devsvc
