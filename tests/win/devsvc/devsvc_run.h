// One run of devsvc.exe with its output read: for command lines that end by
// themselves (control commands, refusals at start).
#pragma once
#include <windows.h>

#include <string>
#include <utility>

namespace devsvctest {
// Runs "EXECUTABLE ARGUMENTS" to its end; its exit code (~0u when it did not
// start) and what it wrote to standard output and standard error.
inline std::pair<DWORD, std::string> RunDevsvc(const std::wstring& executable,
                                               const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {~0u, ""};
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  std::wstring commandLine = L"\"" + executable + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(writeEnd);
  std::string output;
  char chunk[512];
  DWORD read = 0;
  while (started && ReadFile(readEnd, chunk, sizeof chunk, &read, nullptr) && read > 0) {
    output.append(chunk, read);
  }
  CloseHandle(readEnd);
  if (!started) return {~0u, ""};
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = ~0u;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {exitCode, output};
}
}  // namespace devsvctest
