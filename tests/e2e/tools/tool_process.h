// Runs tokentool.exe from beside the test program with the given arguments
// and standard input, and collects its exit code and both output streams.
#pragma once
#include <string>
#include <vector>

namespace vel::e2e {
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

ToolRun RunTokenTool(const std::vector<std::string>& arguments, const std::string& input = "");
}  // namespace vel::e2e
