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

void ReadAll(HANDLE pipe, std::string* text) {
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0)
    text->append(buffer, read);
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // The child's end is inheritable, ours is not.
  bool Create(bool childReads) {
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &attributes, 0)) return false;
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
  std::thread outReader(ReadAll, out.read, &run.out);
  std::thread errReader(ReadAll, err.read, &run.err);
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
