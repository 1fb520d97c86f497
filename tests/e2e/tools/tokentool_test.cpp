// tokentool.exe against a running device service: listing tokens, serials,
// containers and flags, its usage errors, a missing service, and the PIN and
// key commands up to a verified signature.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/tools/tool_process.h"

namespace vel::e2e {
namespace {
const char kUserPin[] = "123456\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(TokenToolWithoutService, HelpAndUsageErrorsNeedNoService) {
  const ToolRun help = RunTokenTool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(Contains(help.out, "usage: tokentool"));

  const std::vector<std::vector<std::string>> usageErrors = {{},
                                                             {"bogus"},
                                                             {"create-container"},
                                                             {"sign", "only-one"},
                                                             {"list", "--bogus"},
                                                             {"info", "--device"}};
  for (const auto& arguments : usageErrors) {
    const ToolRun run = RunTokenTool(arguments);
    EXPECT_EQ(run.exitCode, 2) << (arguments.empty() ? "" : arguments[0]);
    EXPECT_TRUE(run.out.empty());
  }
}

TEST(TokenToolWithoutService, MissingServiceIsReportedClearly) {
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"300");
  const ToolRun run = RunTokenTool({"list"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(Contains(run.err, "device service")) << run.err;
}

class TokenToolTest : public ::testing::Test {
 protected:
  TokenToolTest() : service_(Options()) {}
  static DevsvcOptions Options() {
    DevsvcOptions options;
    options.tokens = 2;
    return options;
  }
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
  }

  DevsvcProcess service_;
};

TEST_F(TokenToolTest, ListsTokensWithTheirSerials) {
  const ToolRun run = RunTokenTool({"list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Lines(run.out), (std::vector<std::string>{"VEL USB Token 0\t1234ABCDEF",
                                                      "VEL USB Token 1\t1234ABCDF0"}));
}

TEST_F(TokenToolTest, CreatesAndListsContainersPerDevice) {
  ASSERT_EQ(RunTokenTool({"create-container", "alpha"}).exitCode, 0);
  ASSERT_EQ(RunTokenTool({"create-container", "beta"}).exitCode, 0);
  ASSERT_EQ(RunTokenTool({"create-container", "gamma", "--device", "VEL USB Token 1"}).exitCode, 0);

  const ToolRun first = RunTokenTool({"containers"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(Lines(first.out), (std::vector<std::string>{"alpha", "beta"}));
  const ToolRun second = RunTokenTool({"containers", "--device", "VEL USB Token 1"});
  EXPECT_EQ(Lines(second.out), std::vector<std::string>{"gamma"});

  const ToolRun tooLong = RunTokenTool({"create-container", std::string(65, 'x')});
  EXPECT_EQ(tooLong.exitCode, 2);
  const ToolRun unknown = RunTokenTool({"containers", "--device", "no such token"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_FALSE(unknown.err.empty());
}

TEST_F(TokenToolTest, InfoShowsFlagsAndTries) {
  const ToolRun run = RunTokenTool({"info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  for (const char* expected : {"serial: 1234ABCDEF", "default PIN: yes", "open page: no",
                               "PIN retry limit: 10", "user PIN tries left: 10"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

TEST_F(TokenToolTest, PinVerificationAndChangeFromStandardInput) {
  EXPECT_EQ(RunTokenTool({"verify-user", "--pin-stdin"}, kUserPin).exitCode, 0);
  const ToolRun wrong = RunTokenTool({"verify-user", "--pin-stdin"}, "999999\n");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_FALSE(Contains(wrong.out + wrong.err, "999999"));

  ASSERT_EQ(RunTokenTool({"change-user", "--pin-stdin"}, "123456\n654321\n").exitCode, 0);
  EXPECT_EQ(RunTokenTool({"verify-user", "--pin-stdin"}, "654321\n").exitCode, 0);
  EXPECT_TRUE(Contains(RunTokenTool({"info"}).out, "default PIN: no"));
}

TEST_F(TokenToolTest, GeneratesAKeyAndSignsVerifiably) {
  ASSERT_EQ(RunTokenTool({"create-container", "signer"}).exitCode, 0);
  const ToolRun genkey = RunTokenTool({"genkey", "signer", "--pin-stdin"}, kUserPin);
  ASSERT_EQ(genkey.exitCode, 0) << genkey.err;

  const ToolRun sign = RunTokenTool({"sign", "signer", "pay 100 to 42", "--pin-stdin"}, kUserPin);
  ASSERT_EQ(sign.exitCode, 0) << sign.err;
  const std::vector<std::string> lines = Lines(sign.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 256u);
  EXPECT_EQ(lines[1], "signature verified");
}

TEST_F(TokenToolTest, CertificateRoundTripAndContainerDeletion) {
  ASSERT_EQ(RunTokenTool({"create-container", "holder"}).exitCode, 0);
  std::string der = {'\x30', '\x82', '\x01', '\x2C'};
  for (int i = 0; i < 300; ++i) der.push_back(static_cast<char>(i * 13));
  const std::string in = "cert_in.der";
  const std::string out = "cert_out.der";
  std::ofstream(in, std::ios::binary) << der;

  const ToolRun write = RunTokenTool({"write-cert", "holder", in, "--pin-stdin"}, kUserPin);
  ASSERT_EQ(write.exitCode, 0) << write.err;
  ASSERT_EQ(RunTokenTool({"read-cert", "holder", out}).exitCode, 0);
  std::string read;
  {
    std::ifstream back(out, std::ios::binary);
    read.assign(std::istreambuf_iterator<char>(back), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(read, der);

  const std::string truncated = "cert_short.der";
  std::ofstream(truncated, std::ios::binary) << der.substr(0, 100);
  EXPECT_EQ(RunTokenTool({"write-cert", "holder", truncated, "--pin-stdin"}, kUserPin).exitCode, 1);

  ASSERT_EQ(RunTokenTool({"delete-container", "holder", "--pin-stdin"}, kUserPin).exitCode, 0);
  EXPECT_TRUE(RunTokenTool({"containers"}).out.empty());
  EXPECT_EQ(RunTokenTool({"read-cert", "holder", out}).exitCode, 1);
  DeleteFileA(in.c_str());
  DeleteFileA(out.c_str());
  DeleteFileA(truncated.c_str());
}
}  // namespace
}  // namespace vel::e2e
