// Runs tokentool.exe from beside the test program with the given arguments
// and standard input, and collects its exit code and both output streams.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace vel::e2e {
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// alongside, when given, runs on a second thread with the tool's process id
// while the tool runs (to drive its dialogs).
ToolRun RunTokenTool(const std::vector<std::string>& arguments, const std::string& input = "",
                     const std::function<void(DWORD processId)>& alongside = {});
}  // namespace vel::e2e
