// A child tokentool.exe with its three standard streams on pipes.
#include "tests/e2e/tools/tool_process.h"

#include <windows.h>

#include <thread>

#include "tests/e2e/common/devsvc_process.h"

namespace vel::e2e {
namespace {
constexpr DWORD kToolTimeoutMs = 60000;

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Quotes every argument so that spaces survive the command line.
std::wstring CommandLine(const std::wstring& program, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program + L"\"";
  for (const std::string& argument : arguments) line += L" \"" + Widen(argument) + L"\"";
  return line;
}

constexpr DWORD kPipeSize = 64 * 1024;  // the input always fits: writing it never waits
constexpr DWORD kPollMs = 5;

// What the tool wrote, until it has ended and nothing is left. The end of the
// pipe is not waited for: a process that Wine starts in the background may
// hold an inherited copy of the tool's handles for as long as it lives.
void ReadAll(HANDLE pipe, HANDLE process, std::string* text) {
  char buffer[4096];
  for (;;) {
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return;
    if (available == 0) {
      if (ended) return;
      Sleep(kPollMs);
      continue;
    }
    DWORD read = 0;
    if (!ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &read,
                  nullptr))
      return;
    text->append(buffer, read);
  }
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // The child's end is inheritable, ours is not.
  bool Create(bool childReads) {
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &attributes, kPipeSize)) return false;
    return SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0) != 0;
  }
  void Close(HANDLE* handle) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
  }
  ~Pipe() {
    Close(&read);
    Close(&write);
  }
};
}  // namespace

ToolRun RunTokenTool(const std::vector<std::string>& arguments, const std::string& input,
                     const std::function<void(DWORD processId)>& alongside) {
  ToolRun run;
  Pipe in, out, err;
  if (!in.Create(true) || !out.Create(false) || !err.Create(false)) return run;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read;
  startup.hStdOutput = out.write;
  startup.hStdError = err.write;
  std::wstring line = CommandLine(ProgramDirectory() + L"tokentool.exe", arguments);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process))
    return run;
  in.Close(&in.read);
  out.Close(&out.write);
  err.Close(&err.write);
  std::thread outReader(ReadAll, out.read, process.hProcess, &run.out);
  std::thread errReader(ReadAll, err.read, process.hProcess, &run.err);
  std::thread helper([&] {
    if (alongside) alongside(process.dwProcessId);
  });
  DWORD written = 0;
  if (!input.empty())
    WriteFile(in.write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  in.Close(&in.write);
  if (WaitForSingleObject(process.hProcess, kToolTimeoutMs) != WAIT_OBJECT_0)
    TerminateProcess(process.hProcess, 99);
  outReader.join();
  errReader.join();
  helper.join();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  run.exitCode = static_cast<int>(code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}
}  // namespace vel::e2e
