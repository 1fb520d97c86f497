// The server-process check of module pipe instances.
#include "sim/devsvc/pipe_server_check.h"

#include <vector>

namespace devsvc {
namespace {
using ServerProcessIdFunction = BOOL(WINAPI*)(HANDLE, PULONG);

// The token user of a process (or of this one), as the bytes of a TOKEN_USER.
std::vector<BYTE> TokenUserOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it is made for the size, which covers the SID
  // stored behind the structure.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  // An empty vector is how the callers see that the user could not be read.
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

// The SID lies inside the vector's bytes, so it is valid only while that vector lives and is not
// resized.
PSID SidOf(std::vector<BYTE>& tokenUser) {
  return tokenUser.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
}

// The limited right is refused by Windows versions that do not know it, so the older, wider one is
// tried next. The caller closes the handle.
HANDLE OpenForQuery(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  return process != nullptr ? process : OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
}
}  // namespace

// A null currentUser is no error: the three service accounts are still accepted.
bool IsAllowedServerUser(PSID server, PSID currentUser) {
  if (server == nullptr || !IsValidSid(server)) return false;
  return (currentUser != nullptr && EqualSid(server, currentUser)) ||
         IsWellKnownSid(server, WinLocalSystemSid) || IsWellKnownSid(server, WinLocalServiceSid) ||
         IsWellKnownSid(server, WinNetworkServiceSid);
}

ServerVerdict CheckPipeServer(HANDLE pipe) {
  ServerVerdict verdict;
  // Looked up at run time, because a direct import would keep the program from starting where the
  // function does not exist.
  const auto serverProcessId = reinterpret_cast<ServerProcessIdFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetNamedPipeServerProcessId")));
  // Here an allowed verdict carries a reason, so callers must decide by allowed, not by an empty
  // reason.
  if (serverProcessId == nullptr) {
    verdict.allowed = true;
    verdict.reason = "this Windows version cannot name a pipe's server; not checked";
    return verdict;
  }
  ULONG processId = 0;
  if (!serverProcessId(pipe, &processId)) {
    verdict.reason = "the server process is unknown";
    return verdict;
  }
  verdict.processId = processId;
  HANDLE process = OpenForQuery(processId);
  if (process == nullptr) {
    verdict.reason = "the server process cannot be opened";
    return verdict;
  }
  std::vector<BYTE> server = TokenUserOf(process);
  CloseHandle(process);
  std::vector<BYTE> current = TokenUserOf(GetCurrentProcess());
  if (server.empty()) {
    verdict.reason = "the server process's user cannot be read";
  } else if (IsAllowedServerUser(SidOf(server), SidOf(current))) {
    verdict.allowed = true;
  } else {
    verdict.reason = "the server process runs as another user";
  }
  return verdict;
}
}  // namespace devsvc
