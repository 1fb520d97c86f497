/*
 * Starts child processes and turns their times into table rows. A first-load figure comes from
 * velbench.exe run again with load-once: LoadOnce times the load in the child and prints it, and
 * ChildFigure parses the number. A whole-process figure is the parent's own clock around
 * RunProcess. The same measurements run twice, before this process loads the module and while it
 * holds it.
 */
#include "bench/wine/process_rows.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "bench/wine/bare_pipe.h"
#include "bench/wine/module_exports.h"

namespace bench {
namespace {
// Each round starts five children, so one repetition costs 40 processes per condition.
constexpr int kProcesses = 8;  // per repetition

double WholeRun(const std::wstring& commandLine) {
  std::string ignored;
  return RunProcess(commandLine, &ignored);
}
}  // namespace

double RunProcess(std::wstring commandLine, std::string* output) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return -1;
  // Both ends were created inheritable; the child is to get only the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  const Stopwatch watch;
  // CreateProcessW may write into the command line, so it gets the buffer of our own copy.
  const bool started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  // Has to close before the read loop: with a write end still open here, ReadFile would never see
  // the pipe break and would wait forever.
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return -1;
  }
  char chunk[512];
  DWORD n = 0;
  // Drained even when output is null, or a talkative child would block on a full pipe.
  while (ReadFile(readEnd, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    if (output != nullptr) output->append(chunk, n);
  }
  // A child can close its output before it ends, so the time runs to the exit itself.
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

double ChildFigure(const std::wstring& arguments, double* whole) {
  std::string output;
  const double us = RunProcess(Program(L"velbench.exe") + L" " + arguments, &output);
  if (whole != nullptr) *whole = us;
  // Standard error lands in the same string, so a child that succeeds must print its number first:
  // "812.4" and a newline give 812.4.
  return us < 0 ? -1 : std::strtod(output.c_str(), nullptr);
}

int LoadOnce(const std::wstring& file) {
  const std::wstring path = ProgramFolder() + file;
  const Stopwatch watch;
  HMODULE module = LoadLibraryW(path.c_str());
  // Read before the check and the printing, so that the load alone is timed.
  const double us = watch.ElapsedUs();
  if (module == nullptr) return 1;
  std::printf("%.1f\n", us);
  FreeLibrary(module);
  return 0;
}

namespace {
// The rows of one condition of the service: idle (no module instance in
// any process, so it polls with its longest pause) or awake (this process
// holds one, so it is waiting for the next instance).
void MeasureProcesses(int repetitions, const std::string& condition, std::vector<Row>* rows) {
  Row first{"first load in a program without user32" + condition, "the bare DLL, first load", ""};
  Row user32{"first load of the bare DLL" + condition,
             "the same without user32 and imm32, first load", "(their share)"};
  Row tool{"tokentool list, whole process" + condition, "trivial Wine program", "at most 1.3x"};
  Row toolSplit{"tokentool list, whole process" + condition,
                "a Wine program that only loads the bare DLL", "(the tool's own share)"};
  for (int r = 0; r < repetitions; ++r) {
    std::vector<double> firstLoads, bareLoads, pipeOnlyLoads, toolRuns, trivialRuns, bareRuns;
    // Every kind of child runs once per round, so a slow spell of the machine falls on values and
    // baselines alike.
    for (int i = 0; i < kProcesses; ++i) {
      firstLoads.push_back(ChildFigure(L"load-once velcsp.dll"));
      // One child gives two figures: the load time it prints and its whole run, which is the
      // baseline of toolSplit.
      double bareRun = 0;
      bareLoads.push_back(ChildFigure(L"load-once bench_bare_module.dll", &bareRun));
      bareRuns.push_back(bareRun);
      pipeOnlyLoads.push_back(ChildFigure(L"load-once bench_bare_pipe_only.dll"));
      toolRuns.push_back(WholeRun(Program(L"tokentool.exe") + L" list"));
      trivialRuns.push_back(WholeRun(Program(L"bench_trivial.exe")));
    }
    first.values.push_back(Median(firstLoads));
    first.baselines.push_back(Median(bareLoads));
    // The bare DLL's median serves twice, as the baseline of first and as the value here.
    user32.values.push_back(Median(bareLoads));
    user32.baselines.push_back(Median(pipeOnlyLoads));
    tool.values.push_back(Median(toolRuns));
    tool.baselines.push_back(Median(trivialRuns));
    toolSplit.values.push_back(Median(toolRuns));
    toolSplit.baselines.push_back(Median(bareRuns));
  }
  for (Row* row : {&first, &user32, &tool, &toolSplit}) rows->push_back(*row);
}
}  // namespace

void RunProcessRows(int repetitions, std::vector<Row>* rows) {
  MeasureProcesses(repetitions, ", service idle", rows);
  const Module holder = LoadModule();
  // Without the module the awake rows are left out; the idle ones are already in the table.
  if (holder.handle == nullptr) return;
  MeasureProcesses(repetitions, ", service awake", rows);
  FreeLibrary(holder.handle);
}
}  // namespace bench
