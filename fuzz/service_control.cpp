// The device service's control parser: the input's lines, one control
// command each, against a service with one token, as devsvc.exe's control
// pipe hands them over. Every command must be answered, never end the service.
#include <cstdint>
#include <string>

#include "fuzz/common/fresh_service.h"
#include "sim/service/control_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto service = velfuzz::FreshService();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    sim::RunControlCommand(*service, text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
