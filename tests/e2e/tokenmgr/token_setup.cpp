// Certificates for the tests, on the token and in the user's store.
#include "tests/e2e/tokenmgr/token_setup.h"

#include <windows.h>

#include <fstream>

#include "tests/e2e/tools/tool_process.h"

namespace vel::e2e {
bool PutCertificate(const char* container, const std::string& der, bool exchange, const char* pin) {
  RunTokenTool({"create-container", container});  // refused when it is there already
  std::ofstream("certificate.der", std::ios::binary) << der;
  // The certificates are of software keys the token does not hold.
  std::vector<std::string> arguments = {"import-cert", container, "certificate.der", "--force",
                                        "--pin-stdin"};
  if (exchange) arguments.push_back("--exchange");
  const bool written = RunTokenTool(arguments, std::string(pin) + "\n").exitCode == 0;
  DeleteFileA("certificate.der");
  return written;
}
}  // namespace vel::e2e
