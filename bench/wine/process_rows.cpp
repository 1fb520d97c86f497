#include "bench/wine/process_rows.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "bench/wine/bare_pipe.h"

namespace bench {
namespace {
constexpr int kProcesses = 8;  // per repetition

// Runs the command line to its end with standard output captured; the
// elapsed microseconds, or -1 when it cannot start or fails.
double RunProcess(std::wstring commandLine, std::string* output) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return -1;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  const Stopwatch watch;
  const bool started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return -1;
  }
  char chunk[512];
  DWORD n = 0;
  while (ReadFile(readEnd, chunk, sizeof chunk, &n, nullptr) && n > 0) output->append(chunk, n);
  WaitForSingleObject(process.hProcess, INFINITE);
  const double us = watch.ElapsedUs();
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(readEnd);
  return code == 0 ? us : -1;
}

std::wstring Program(const wchar_t* name) { return L"\"" + ProgramFolder() + name + L"\""; }

double WholeRun(const std::wstring& commandLine) {
  std::string ignored;
  return RunProcess(commandLine, &ignored);
}

// The load time the child reports.
double FirstLoad(const wchar_t* dll) {
  std::string output;
  if (RunProcess(Program(L"velbench.exe") + L" load-once " + dll, &output) < 0) return -1;
  return std::strtod(output.c_str(), nullptr);
}

}  // namespace

int LoadOnce(const std::wstring& file) {
  const std::wstring path = ProgramFolder() + file;
  const Stopwatch watch;
  HMODULE module = LoadLibraryW(path.c_str());
  const double us = watch.ElapsedUs();
  if (module == nullptr) return 1;
  std::printf("%.1f\n", us);
  FreeLibrary(module);
  return 0;
}

void RunProcessRows(int repetitions, std::vector<Row>* rows) {
  Row first{"first load in a program without user32", "the bare DLL, first load", ""};
  Row tool{"tokentool list, whole process", "trivial Wine program", "at most 1.3x"};
  for (int r = 0; r < repetitions; ++r) {
    std::vector<double> firstLoads, bareLoads, toolRuns, trivialRuns;
    for (int i = 0; i < kProcesses; ++i) {
      firstLoads.push_back(FirstLoad(L"velcsp.dll"));
      bareLoads.push_back(FirstLoad(L"bench_bare_module.dll"));
      toolRuns.push_back(WholeRun(Program(L"tokentool.exe") + L" list"));
      trivialRuns.push_back(WholeRun(Program(L"bench_trivial.exe")));
    }
    first.values.push_back(Median(firstLoads));
    first.baselines.push_back(Median(bareLoads));
    tool.values.push_back(Median(toolRuns));
    tool.baselines.push_back(Median(trivialRuns));
  }
  rows->push_back(first);
  rows->push_back(tool);
}
}  // namespace bench
