// tokentool.exe against a running device service: every command's success
// path, its main errors with their exit codes, the checks made before a PIN
// is asked for, and the module's PIN dialog cancelled or given a wrong PIN.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/tools/tool_process.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
// Runs the command-line tool as a child process and judges it by exit code, both output streams
// and the files it writes. Tests that need no device service are plain ones; the others share a
// fixture that starts a service with two tokens for each test. PINs arrive on standard input, or a
// callback finds the child's dialogs by process id and answers them. Inside a test the order of
// commands counts, since containers, key pairs and failed PIN tries build up on the token.
const char kUserPin[] = "123456\n";
// Written out here instead of being taken from the tool, so a renumbered exit code makes these
// tests fail. 11 has no name because no test here expects it.
constexpr int kOk = 0, kFailure = 1, kUsage = 2, kNoService = 3, kNoToken = 4, kWrongPin = 5,
              kBlocked = 6, kNotFound = 7, kCancelled = 8, kExists = 9, kBadSignature = 10,
              kDirectoryFull = 12, kRefused = 13;

// Splits at line feeds and drops a carriage return before them, so "a\r\nb\r\n" gives "a" and "b".
// A final line end adds no empty entry, empty text gives no lines, and blank lines in between are
// kept, which lets the tests compare whole outputs and count lines.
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

// Reads without translating line ends, so the size checks on binary signatures and random data
// count the bytes on disk. A file that cannot be opened reads as empty.
std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so a tool started next finds the
// whole content. An existing file is replaced.
void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Names the failing command line in assertion messages of the loops.
std::string Joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += argument + " ";
  return text;
}

// Passed through the LPARAM of the window enumeration: processId and skip are the input, and found
// stays null until a window matches.
struct DialogSearch {
  DWORD processId;
  HWND skip;
  HWND found;
};

// Returning TRUE moves the enumeration on to the next top-level window; FALSE stops it at the
// first match.
BOOL CALLBACK MatchProcessDialog(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<DialogSearch*>(data);
  // A longer class name is cut to 15 characters, which still cannot equal the six of the dialog
  // class.
  wchar_t name[16] = {};
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  GetClassNameW(window, name, 16);
  // #32770 is the window class of system dialogs and message boxes alike. Skipping one window lets
  // a caller wait for a message box while the dialog that raised it is still visible.
  if (owner != search->processId || window == search->skip || !IsWindowVisible(window) ||
      std::wstring(name) != L"#32770")
    return TRUE;
  search->found = window;
  return FALSE;
}

// A visible dialog of the process (the module's PIN dialog, a message box).
HWND WaitForProcessDialog(DWORD processId, HWND skip = nullptr) {
  DialogSearch search{processId, skip, nullptr};
  // Polls, because the child needs time to open its window. Only the 50 ms sleeps count towards
  // the limit, and a timeout returns null, which callers must check before using the handle.
  for (unsigned waited = 0; waited < kRobotTimeoutMs && search.found == nullptr; waited += 50) {
    EnumWindows(MatchProcessDialog, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) Sleep(50);
  }
  return search.found;
}

// Runs before any service exists, so help, version and argument errors have to be settled before
// the tool tries to connect.
TEST(TokenToolWithoutService, HelpVersionAndUsageErrorsNeedNoService) {
  const ToolRun help = RunTokenTool({"--help"});
  EXPECT_EQ(help.exitCode, kOk);
  EXPECT_TRUE(Contains(help.out, "usage: tokentool"));
  EXPECT_TRUE(Contains(help.out, "6 PIN blocked"));
  const ToolRun signHelp = RunTokenTool({"sign", "--help"});
  EXPECT_EQ(signHelp.exitCode, kOk);
  EXPECT_TRUE(Contains(signHelp.out, "--hash ALG"));
  // Help for one command lists that command's options: --force belongs to others, such as genkey.
  EXPECT_FALSE(Contains(signHelp.out, "--force"));
  EXPECT_EQ(Lines(RunTokenTool({"--version"}).out), std::vector<std::string>{"tokentool 2.0.0"});

  // Each row has one thing wrong: a missing command or argument, an unknown command or option, an
  // option without its value or foreign to the command, or a value outside the accepted set. With
  // "--in -" and --pin-stdin, the data and the PIN would both claim standard input.
  const std::vector<std::vector<std::string>> usageErrors = {
      {},
      {"bogus"},
      {"create-container"},
      {"sign"},
      {"list", "--bogus"},
      {"info", "--token"},
      {"containers", "--pin-stdin"},
      {"info", "--force"},
      {"export-pubkey", "c", "--format", "hex"},
      {"sign", "c", "--in", "x", "--hash", "sha3"},
      {"sign", "c", "--in", "-", "--pin-stdin"},
      {"sign", "c", "--in", "x", "--encoding", "latin1"}};
  for (const auto& arguments : usageErrors) {
    const ToolRun run = RunTokenTool(arguments);
    EXPECT_EQ(run.exitCode, kUsage) << Joined(arguments);
    // Errors go to the error stream as a single line, so a script reading the output gets nothing.
    EXPECT_TRUE(run.out.empty()) << Joined(arguments);
    EXPECT_TRUE(Contains(run.err, "usage")) << Joined(arguments);
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
  }
}

TEST(TokenToolWithoutService, MissingServiceHasItsOwnExitCode) {
  // A short wait lets the missing service be reported quickly. The variable stays set in the test
  // process, and the fixture's SetUp raises it again for the tests that have a service.
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"300");
  const ToolRun run = RunTokenTool({"list"});
  EXPECT_EQ(run.exitCode, kNoService);
  EXPECT_TRUE(Contains(run.err, "device service")) << run.err;
  EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
}

// The flags decide the use: 0 opens an existing container, CRYPT_NEWKEYSET creates one and
// CRYPT_DELETEKEYSET deletes it. CRYPT_MACHINE_KEYSET is added to them, so the machine's
// containers are meant and not the user's.
bool OpenSoftwareContainer(const char* name, const char* provider, DWORD flags) {
  HCRYPTPROV context = 0;
  if (!CryptAcquireContextA(&context, name, provider, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | flags))
    return false;
  // Gives back the handle; the container itself stays on disk.
  CryptReleaseContext(context, 0);
  return true;
}

TEST(TokenToolWithoutService, DeletesTheModulesSoftwareContainersOnly) {
  const struct {
    const char* name;
    const char* provider;
  } containers[] = {{"Vel_CSP_CONTAINER_SOFT", MS_STRONG_PROV_A},
                    {"Vel_CSP_CONTAINER_SOFT_7", MS_DEF_PROV_A},
                    {"Vel_CSP_CONTAINER_SOFT_100", MS_DEF_PROV_A},
                    {"someone else's", MS_STRONG_PROV_A}};
  for (const auto& container : containers) {
    // CRYPT_NEWKEYSET fails for a name that exists, so a container left by an earlier run is taken
    // as it is and creation is tried only when opening fails.
    if (!OpenSoftwareContainer(container.name, container.provider, 0)) {
      ASSERT_TRUE(OpenSoftwareContainer(container.name, container.provider, CRYPT_NEWKEYSET))
          << container.name;
    }
  }
  const ToolRun run = RunTokenTool({"delete-software-keys"});
  EXPECT_EQ(run.exitCode, kOk) << run.err;
  EXPECT_TRUE(Contains(run.out, "software key container(s) of the module deleted")) << run.out;
  // In the order of containers: the plain name and the one ending in 7 must be gone, while the one
  // ending in 100 and the foreign name must remain. A shared prefix is therefore not enough for
  // deletion.
  const bool left[] = {false, false, true, true};
  for (std::size_t i = 0; i < std::size(containers); ++i) {
    EXPECT_EQ(OpenSoftwareContainer(containers[i].name, containers[i].provider, 0), left[i])
        << containers[i].name;
    // Clears away what the tool left. For the containers already deleted this fails, and the
    // result is ignored.
    OpenSoftwareContainer(containers[i].name, containers[i].provider, CRYPT_DELETEKEYSET);
  }
}

// Starts a device service of its own for each test, with two tokens so that choosing between them
// can be tested. Files named through File are deleted in TearDown, which also runs after a failed
// assertion.
class TokenToolTest : public ::testing::Test {
 protected:
  TokenToolTest() : service_(Options()) {}
  // Static because the constructor calls it while building service_, before the members exist.
  static DevsvcOptions Options() {
    DevsvcOptions options;
    options.tokens = 2;
    return options;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // service.
    ASSERT_TRUE(service_.Start());
    SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
  }
  void TearDown() override {
    for (const std::string& file : files_) DeleteFileA(file.c_str());
  }
  // Notes the name for deletion and returns it for use in an argument list. With content it also
  // writes the file; without, it creates nothing and just reserves the name for output the tool
  // will write.
  std::string File(const std::string& name, const std::string& content = "") {
    files_.push_back(name);
    if (!content.empty()) WriteFileText(name, content);
    return name;
  }
  // Creating the container comes first, since genkey reports an unknown container as not found. A
  // failed assertion here leaves this helper and not the calling test, which carries on with the
  // failure recorded.
  void MakeKeyPair(const std::string& container) {
    ASSERT_EQ(RunTokenTool({"create-container", container}).exitCode, kOk);
    const ToolRun genkey = RunTokenTool({"genkey", container, "--pin-stdin"}, kUserPin);
    ASSERT_EQ(genkey.exitCode, kOk) << genkey.err;
  }

  DevsvcProcess service_;
  std::vector<std::string> files_;
};

TEST_F(TokenToolTest, ListsTokensWithIndexAndSerial) {
  const ToolRun run = RunTokenTool({"list"});
  ASSERT_EQ(run.exitCode, kOk) << run.err;
  // Index, name and serial number are separated by tabs. The second serial is the first plus one:
  // 1234ABCDEF + 1 = 1234ABCDF0.
  EXPECT_EQ(Lines(run.out), (std::vector<std::string>{"0\tVEL USB Token 0\t1234ABCDEF",
                                                      "1\tVEL USB Token 1\t1234ABCDF0"}));
  // Both tokens have to go, because a single one left would still make list succeed.
  ASSERT_EQ(service_.Control("remove VEL USB Token 0"), "ok");
  ASSERT_EQ(service_.Control("remove VEL USB Token 1"), "ok");
  const ToolRun none = RunTokenTool({"list"});
  EXPECT_EQ(none.exitCode, kNoToken);
  EXPECT_TRUE(Contains(none.err, "no token is inserted")) << none.err;
}

TEST_F(TokenToolTest, ChoosesTheTokenByIndexSerialOrName) {
  // Four ways to name the second token: its index, its serial in lower case, its device name, and
  // its serial padded with zeros to 16 digits. So serials are compared without regard to case or
  // leading zeros.
  for (const char* selector : {"1", "1234abcdf0", "VEL USB Token 1", "0000001234ABCDF0"}) {
    const ToolRun run = RunTokenTool({"info", "--token", selector});
    EXPECT_EQ(run.exitCode, kOk) << selector << ": " << run.err;
    EXPECT_TRUE(Contains(run.out, "serial: 1234ABCDF0")) << selector;
  }
  EXPECT_TRUE(Contains(RunTokenTool({"info", "--device", "VEL USB Token 0"}).out,
                       "serial: 1234ABCDEF"));
  // An index one past the last, a serial one above the highest and an unknown name must all fail
  // instead of falling back to some token.
  for (const char* selector : {"2", "1234ABCDF1", "no such token"})
    EXPECT_EQ(RunTokenTool({"info", "--token", selector}).exitCode, kNoToken) << selector;

  // A removed token is not replaced by the one that is left.
  ASSERT_EQ(service_.Control("remove VEL USB Token 1"), "ok");
  const ToolRun removed = RunTokenTool({"containers", "--token", "1234ABCDF0"});
  EXPECT_EQ(removed.exitCode, kNoToken);
  EXPECT_TRUE(removed.out.empty());
}

TEST_F(TokenToolTest, InfoShowsFlagsAndTries) {
  // Without --token the first token answers, even though two are inserted.
  const ToolRun run = RunTokenTool({"info"});
  ASSERT_EQ(run.exitCode, kOk) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  // Looks for whole lines in any position, so further lines in the output do no harm, yet "10"
  // cannot be satisfied by "100".
  for (const char* expected :
       {"device: VEL USB Token 0", "serial: 1234ABCDEF", "default PIN: yes", "open page: no",
        "PIN retry limit: 10", "user PIN tries left: 10", "SO PIN tries left: 10"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  EXPECT_EQ(Lines(RunTokenTool({"tries"}).out),
            (std::vector<std::string>{"user PIN tries left: 10", "SO PIN tries left: 10"}));
}

// Containers other than the key set are made as asked, with a word that no
// CryptoAPI program reaches them; the key set draws none.
TEST_F(TokenToolTest, ContainersTheProviderNeverReachesAreNamedBeforeWriting) {
  const char kUnreached[] = "tokentool: warning: CryptoAPI programs never reach \"side\"";
  const ToolRun side = RunTokenTool({"create-container", "side"});
  // The warning goes to the error stream and leaves the exit code at success.
  EXPECT_EQ(side.exitCode, kOk);
  EXPECT_TRUE(Contains(side.err, kUnreached)) << side.err;
  const ToolRun genkey = RunTokenTool({"genkey", "side", "--pin-stdin"}, kUserPin);
  EXPECT_EQ(genkey.exitCode, kOk) << genkey.err;
  EXPECT_TRUE(Contains(genkey.err, kUnreached)) << genkey.err;
  // The container must exist before genkey, so the order of the two rows matters.
  for (const std::vector<std::string>& served :
       {std::vector<std::string>{"create-container", "Orlo_Online_Bank_Cert"},
        std::vector<std::string>{"genkey", "Orlo_Online_Bank_Cert", "--pin-stdin"}}) {
    const ToolRun run = RunTokenTool(served, kUserPin);
    EXPECT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_FALSE(Contains(run.err, "never reach")) << run.err;
  }
}

TEST_F(TokenToolTest, ContainerChecksComeBeforeThePin) {
  // Each token keeps its own directory: alpha goes to the first token and gamma to the second, so
  // listing the second must not show alpha. No PIN is passed, as create-container works without
  // one.
  ASSERT_EQ(RunTokenTool({"create-container", "alpha"}).exitCode, kOk);
  ASSERT_EQ(RunTokenTool({"create-container", "gamma", "--token", "1"}).exitCode, kOk);
  EXPECT_EQ(RunTokenTool({"create-container", "alpha"}).exitCode, kExists);
  EXPECT_EQ(RunTokenTool({"create-container", std::string(65, 'x')}).exitCode, kUsage);
  EXPECT_EQ(Lines(RunTokenTool({"containers", "--token", "1"}).out),
            std::vector<std::string>{"gamma"});

  // No PIN on standard input: these fail before one is asked for.
  for (const char* command : {"delete-container", "genkey", "export-pubkey", "export-cert"}) {
    const ToolRun run = RunTokenTool({command, "nobody"});
    EXPECT_EQ(run.exitCode, kNotFound) << command;
    EXPECT_TRUE(Contains(run.err, "no container \"nobody\"")) << command << ": " << run.err;
  }

  // Kept in the order of creation, which is also the order the tool has to list.
  std::vector<std::string> expected = {"alpha"};
  // alpha and c1 to c7 make eight containers, which fills the directory, so the next request must
  // fail with exit code 12.
  for (int i = 1; i < 8; ++i) {
    expected.push_back(std::string("c").append(std::to_string(i)));
    ASSERT_EQ(RunTokenTool({"create-container", expected.back()}).exitCode, kOk);
  }
  // A full directory is refused by the tool, not by a message box nobody sees.
  const ToolRun full = RunTokenTool({"create-container", "ninth"});
  EXPECT_EQ(full.exitCode, kDirectoryFull);
  EXPECT_TRUE(Contains(full.err, "full")) << full.err;
  EXPECT_EQ(Lines(RunTokenTool({"containers"}).out), expected);

  ASSERT_EQ(RunTokenTool({"delete-container", "c3", "--pin-stdin"}, kUserPin).exitCode, kOk);
  // Position 3 holds c3, after alpha, c1 and c2. The others must keep their order once it is
  // deleted.
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(Lines(RunTokenTool({"containers"}).out), expected);
}

TEST_F(TokenToolTest, PinErrorsNameTheirCause) {
  EXPECT_EQ(RunTokenTool({"verify-user", "--pin-stdin"}, kUserPin).exitCode, kOk);
  // The count starts at 10, so one wrong PIN leaves 9. This try is carried through the rest of the
  // test.
  const ToolRun wrong = RunTokenTool({"verify-user", "--pin-stdin"}, "999999\n");
  EXPECT_EQ(wrong.exitCode, kWrongPin);
  EXPECT_TRUE(Contains(wrong.err, "wrong user PIN, 9 tries left")) << wrong.err;
  // The rejected PIN must not be repeated in either stream, where it could end up in a script's
  // log.
  EXPECT_FALSE(Contains(wrong.out + wrong.err, "999999"));
  EXPECT_EQ(RunTokenTool({"verify-so", "--pin-stdin"}, "12345678\n").exitCode, kOk);
  EXPECT_EQ(RunTokenTool({"verify-so", "--pin-stdin"}, "87654321\n").exitCode, kWrongPin);

  // New user PINs the PIN dialog could not take are refused before sending.
  for (const char* newPin : {"12345", "1234567890123456"}) {
    // Standard input holds the old PIN on the first line and the new one on the second. The new
    // ones have 5 and 16 characters, one step outside each end of the range 6 to 15.
    const ToolRun refused =
        RunTokenTool({"change-user", "--pin-stdin"}, std::string("123456\n") + newPin + "\n");
    EXPECT_EQ(refused.exitCode, kUsage) << newPin;
    EXPECT_TRUE(Contains(refused.err, "6 to 15")) << refused.err;
  }
  // Still 9, so neither refused change cost a try.
  EXPECT_TRUE(Contains(RunTokenTool({"info"}).out, "user PIN tries left: 9"));
  // A wrong old PIN does reach the token and takes the count from 9 to 8.
  const ToolRun wrongOld = RunTokenTool({"change-user", "--pin-stdin"}, "111111\n654321\n");
  EXPECT_EQ(wrongOld.exitCode, kWrongPin);
  EXPECT_TRUE(Contains(wrongOld.err, "8 tries left")) << wrongOld.err;
  // From here on the user PIN is 654321, which the later steps of this test rely on.
  ASSERT_EQ(RunTokenTool({"change-user", "--pin-stdin"}, "123456\n654321\n").exitCode, kOk);
  EXPECT_EQ(RunTokenTool({"verify-user", "--pin-stdin"}, "654321\n").exitCode, kOk);
  EXPECT_TRUE(Contains(RunTokenTool({"info"}).out, "default PIN: no"));
  EXPECT_EQ(RunTokenTool({"change-so", "--pin-stdin"}, "12345678\n87654321\n").exitCode, kOk);
  EXPECT_EQ(RunTokenTool({"verify-so", "--pin-stdin"}, "87654321\n").exitCode, kOk);

  // Made before the PIN is blocked, so that genkey below gets past its container check and reaches
  // the PIN.
  ASSERT_EQ(RunTokenTool({"create-container", "locked"}).exitCode, kOk);
  ASSERT_EQ(service_.Control("set-tries VEL USB Token 0 1 0"), "ok");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"verify-user", "--pin-stdin"},
        std::vector<std::string>{"genkey", "locked", "--pin-stdin"}}) {
    // 654321 is the right PIN by now, so the refusal comes from the blocked state and has its own
    // exit code, apart from that of a wrong PIN.
    const ToolRun blocked = RunTokenTool(arguments, "654321\n");
    EXPECT_EQ(blocked.exitCode, kBlocked) << Joined(arguments);
    EXPECT_TRUE(Contains(blocked.err, "user PIN is blocked")) << blocked.err;
  }
}

TEST_F(TokenToolTest, KeyPairsSignaturesAndTheirChecks) {
  // A container without a key pair gives the same exit code as a container that does not exist.
  ASSERT_EQ(RunTokenTool({"create-container", "empty"}).exitCode, kOk);
  const std::string text = File("text.txt", "Payee:ACME Ltd|Amount:1200.00 EUR");
  EXPECT_EQ(RunTokenTool({"sign", "empty", "--in", text, "--pin-stdin"}, kUserPin).exitCode,
            kNotFound);
  EXPECT_EQ(RunTokenTool({"export-pubkey", "empty"}).exitCode, kNotFound);
  MakeKeyPair("signer");
  // An existing key pair is protected: without --force the command fails and its message names the
  // option.
  const ToolRun again = RunTokenTool({"genkey", "signer", "--pin-stdin"}, kUserPin);
  EXPECT_EQ(again.exitCode, kExists);
  EXPECT_TRUE(Contains(again.err, "--force")) << again.err;
  const std::string firstKey = RunTokenTool({"export-pubkey", "signer"}).out;
  ASSERT_EQ(RunTokenTool({"genkey", "signer", "--force", "--pin-stdin"}, kUserPin).exitCode, kOk);
  // A different public key proves that --force really replaced the pair and did not just report
  // success.
  EXPECT_NE(RunTokenTool({"export-pubkey", "signer"}).out, firstKey);
  EXPECT_TRUE(Contains(firstKey, "-----BEGIN PUBLIC KEY-----")) << firstKey;

  // Leaving out --in is an error of usage, while a named file that is not there is a failure at
  // run time, with a different exit code.
  EXPECT_EQ(RunTokenTool({"sign", "signer", "--pin-stdin"}, kUserPin).exitCode, kUsage);
  EXPECT_EQ(RunTokenTool({"sign", "signer", "--in", "missing.txt", "--pin-stdin"}, kUserPin)
                .exitCode,
            kFailure);

  // One signature in the three output forms (PKCS #1 v1.5 is deterministic).
  const ToolRun hex = RunTokenTool({"sign", "signer", "--in", text, "--pin-stdin"}, kUserPin);
  ASSERT_EQ(hex.exitCode, kOk) << hex.err;
  ASSERT_EQ(Lines(hex.out).size(), 1u);
  // The 1024-bit RSA signature has 128 bytes, two hex digits each, so 256 characters. The binary
  // form below must have exactly 128 bytes.
  EXPECT_EQ(Lines(hex.out)[0].size(), 256u);
  // Notices go to the error stream, so the output holds nothing but the signature line.
  EXPECT_TRUE(Contains(hex.err, "GBK")) << hex.err;
  // Names reserved for the tool's output, so that TearDown removes the files.
  const std::string bin = File("sig.bin");
  const std::string b64 = File("sig.b64");
  ASSERT_EQ(RunTokenTool({"sign", "signer", "--in", text, "--format", "bin", "--out", bin,
                          "--pin-stdin"},
                         kUserPin)
                .exitCode,
            kOk);
  ASSERT_EQ(RunTokenTool({"sign", "signer", "--in", text, "--format", "base64", "--out", b64,
                          "--pin-stdin"},
                         kUserPin)
                .exitCode,
            kOk);
  EXPECT_EQ(ReadFileText(bin).size(), 128u);
  const std::string hexFile = File("sig.hex", hex.out);

  // One run of verify: which signature file to read, in which format and with which hash, and the
  // exit code it must give.
  struct Check {
    std::string signature, format, hash;
    int exitCode;
  };
  // The signatures were made without --hash and verify as sha1, so that is the default. The last
  // row takes a good signature with the wrong hash and must get the code for a bad signature, not
  // the one for a general failure.
  const std::vector<Check> checks = {{hexFile, "hex", "sha1", kOk},
                                     {bin, "bin", "sha1", kOk},
                                     {b64, "base64", "sha1", kOk},
                                     {bin, "bin", "sha256", kBadSignature}};
  for (const Check& check : checks) {
    // No PIN is given: verifying works with the public key alone.
    const ToolRun run = RunTokenTool({"verify", "signer", "--in", text, "--signature",
                                      check.signature, "--format", check.format, "--hash",
                                      check.hash});
    EXPECT_EQ(run.exitCode, check.exitCode) << check.signature << " " << check.hash << run.err;
  }
  // One digit of the amount differs from the signed text, which is enough to make the signature
  // invalid.
  const std::string other = File("other.txt", "Payee:ACME Ltd|Amount:9200.00 EUR");
  EXPECT_EQ(RunTokenTool({"verify", "signer", "--in", other, "--signature", bin, "--format", "bin"})
                .exitCode,
            kBadSignature);
}

TEST_F(TokenToolTest, CertificateFilesAreCheckedBeforeThePin) {
  ASSERT_EQ(RunTokenTool({"create-container", "holder"}).exitCode, kOk);
  // These four bytes are a DER sequence header with the length 0x012C = 300, the number of bytes
  // the loop appends. The outer frame is therefore consistent, and the error has to be found in
  // the contents.
  std::string garbage = {'\x30', '\x82', '\x01', '\x2C'};
  for (int i = 0; i < 300; ++i) garbage.push_back(static_cast<char>(i * 13));
  const std::string notCertificate = File("garbage.der", garbage);
  const std::string badPem = File("bad.pem", "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n");
  for (const std::string& file : {notCertificate, badPem, std::string("missing.der")}) {
    // No PIN is supplied, so getting the file's error shows that the file was examined first.
    // missing.der is never created, and the message must name the file in each case.
    const ToolRun run = RunTokenTool({"import-cert", "holder", file});
    EXPECT_EQ(run.exitCode, kFailure) << file;
    EXPECT_TRUE(Contains(run.err, file)) << run.err;
  }
  const ToolRun none = RunTokenTool({"export-cert", "holder"});
  // The container exists but holds no certificate; the message tells this apart from an unknown
  // container, which has the same exit code.
  EXPECT_EQ(none.exitCode, kNotFound);
  EXPECT_TRUE(Contains(none.err, "no signature certificate")) << none.err;
}

TEST_F(TokenToolTest, RandomBytesInEachFormat) {
  const ToolRun hex = RunTokenTool({"random", "40"});
  ASSERT_EQ(hex.exitCode, kOk) << hex.err;
  ASSERT_EQ(Lines(hex.out).size(), 1u);
  // Two hex digits for each of the 40 bytes.
  EXPECT_EQ(Lines(hex.out)[0].size(), 80u);
  // A second draw of the same size must differ, which a constant or restarted generator would not
  // manage.
  EXPECT_NE(Lines(hex.out)[0], Lines(RunTokenTool({"random", "40"}).out)[0]);
  const std::string bin = File("random.bin");
  ASSERT_EQ(RunTokenTool({"random", "33", "--format", "bin", "--out", bin}).exitCode, kOk);
  EXPECT_EQ(ReadFileText(bin).size(), 33u);
  // Three bytes fill one base64 group exactly: four characters without padding.
  EXPECT_EQ(Lines(RunTokenTool({"random", "3", "--format", "base64"}).out)[0].size(), 4u);
  // Zero is too few, 4097 is over the upper limit, and "ten" is not a number; each counts as a
  // usage error.
  for (const char* count : {"0", "4097", "ten"})
    EXPECT_EQ(RunTokenTool({"random", count}).exitCode, kUsage) << count;
}

TEST_F(TokenToolTest, ThePinDialogCancelledOrGivenAWrongPin) {
  MakeKeyPair("dialog");
  const std::string text = File("dialog.txt", "Payee:ACME Ltd|Amount:5.00 EUR");
  // Without --pin-stdin the tool opens the PIN dialog. The callback gets the child's process id
  // and works the dialog while the tool waits; an assertion failing inside it leaves just the
  // callback.
  const ToolRun cancelled = RunTokenTool({"sign", "dialog", "--in", text}, "", [](DWORD process) {
    HWND dialog = WaitForProcessDialog(process);
    ASSERT_NE(dialog, nullptr) << "no PIN dialog";
    PostButton(dialog, IDCANCEL);
  });
  EXPECT_EQ(cancelled.exitCode, kCancelled) << cancelled.err;
  EXPECT_TRUE(Contains(cancelled.err, "cancelled")) << cancelled.err;
  // A cancelled signature must leave the output empty, so nothing can be mistaken for a result.
  EXPECT_TRUE(cancelled.out.empty());

  const ToolRun wrong = RunTokenTool({"sign", "dialog", "--in", text}, "", [](DWORD process) {
    HWND dialog = WaitForProcessDialog(process);
    ASSERT_NE(dialog, nullptr) << "no PIN dialog";
    TypeCharacters(GetDlgItem(dialog, IDC_PIN_FIELD), "999999");
    PostButton(dialog, IDOK);
    // The PIN dialog stays visible behind the message box and has the same window class, so it is
    // passed as the window to skip.
    HWND box = WaitForProcessDialog(process, dialog);
    ASSERT_NE(box, nullptr) << "no wrong-PIN message";
    // Cancelling after the wrong PIN ends the command, which must still report the wrong PIN and
    // not a cancellation.
    PostButton(box, IDCANCEL);
  });
  EXPECT_EQ(wrong.exitCode, kWrongPin) << wrong.err;
  // 9 and not 8: the dialog cancelled earlier used up no try.
  EXPECT_TRUE(Contains(wrong.err, "wrong user PIN, 9 tries left")) << wrong.err;

  const ToolRun typed = RunTokenTool({"sign", "dialog", "--in", text}, "", [](DWORD process) {
    HWND dialog = WaitForProcessDialog(process);
    ASSERT_NE(dialog, nullptr) << "no PIN dialog";
    TypeCharacters(GetDlgItem(dialog, IDC_PIN_FIELD), "123456");
    PostButton(dialog, IDOK);
  });
  // The wrong try before does not get in the way of a correct PIN in a new run.
  EXPECT_EQ(typed.exitCode, kOk) << typed.err;
  EXPECT_EQ(Lines(typed.out)[0].size(), 256u);
}
}  // namespace
}  // namespace vel::e2e

namespace vel::e2e {
namespace {
// Support turns the log on, a command's lines land in the folder, show
// prints where they are and the last of them, off turns it off again.
TEST_F(TokenToolTest, LogOnShowAndOff) {
  char temp[MAX_PATH] = {};
  ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
  // The process id keeps test runs at the same time apart. The folder lies two levels below the
  // temporary directory, whose path already ends in a backslash.
  const std::string folder =
      std::string(temp) + "velcsp-support-" + std::to_string(GetCurrentProcessId()) + "\\log";
  // The test expects logging to be off at the start, and puts it back to off before it ends.
  EXPECT_TRUE(Contains(RunTokenTool({"log", "show"}).out, "logging is off"));
  const ToolRun on = RunTokenTool({"log", "on", folder});
  ASSERT_EQ(on.exitCode, kOk) << on.err;
  EXPECT_EQ(Lines(on.out), std::vector<std::string>{"logging on: " + folder});
  // Gives the log something to hold: these commands run as new processes, so the setting made by
  // "log on" must reach them too.
  MakeKeyPair("logged");
  const ToolRun show = RunTokenTool({"log", "show"});
  EXPECT_EQ(show.exitCode, kOk);
  const std::vector<std::string> lines = Lines(show.out);
  // One line for the folder, one for the file and at least one taken from the log.
  ASSERT_GE(lines.size(), 3u) << show.out;
  EXPECT_EQ(lines[0], "log folder: " + folder + " (LogFolder)");
  // rfind with position 0 tests for a prefix; the file name after the folder is left open.
  EXPECT_EQ(lines[1].rfind("log file: " + folder + "\\", 0), 0u) << lines[1];
  EXPECT_TRUE(Contains(show.out, "--End generate the key pair!")) << show.out;
  // The PIN was passed to genkey a moment ago and must not show up among the logged lines.
  EXPECT_FALSE(Contains(show.out, "123456")) << show.out;

  // Refused are a relative folder, a path of 3 + 250 = 253 characters, an extra argument to show
  // and an unknown word. Logging stays on meanwhile, as the different answers to the two "off"
  // commands below confirm.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"log", "on", "relative\\log"},
        std::vector<std::string>{"log", "on", "C:\\" + std::string(250, 'x')},
        std::vector<std::string>{"log", "show", folder}, std::vector<std::string>{"log", "up"}})
    EXPECT_EQ(RunTokenTool(refused).exitCode, kUsage) << Joined(refused);
  // The first "off" changes the state and says so; the second finds nothing to do and answers
  // "logging was off".
  EXPECT_EQ(Lines(RunTokenTool({"log", "off"}).out), std::vector<std::string>{"logging off"});
  EXPECT_TRUE(Contains(RunTokenTool({"log", "show"}).out, "logging is off"));
  EXPECT_EQ(Lines(RunTokenTool({"log", "off"}).out), std::vector<std::string>{"logging was off"});
  std::error_code ignored;
  // Removes the parent folder and with it the log. The overload with an error code does not throw,
  // so a file still in use cannot fail the test here.
  std::filesystem::remove_all(std::string(temp) + "velcsp-support-" +
                                  std::to_string(GetCurrentProcessId()),
                              ignored);
}
}  // namespace
}  // namespace vel::e2e

namespace vel::e2e {
namespace {
// Returning TRUE keeps the enumeration going until the last child window has been added.
BOOL CALLBACK CollectChild(HWND child, LPARAM found) {
  reinterpret_cast<std::vector<HWND>*>(found)->push_back(child);
  return TRUE;
}

// Collects the window handles first and reads their texts afterwards, in the order of the
// enumeration. Works only while the dialog is open, so callers must use it before they press a
// button.
std::vector<std::wstring> ShownLines(HWND dialog) {
  std::vector<HWND> lines;
  EnumChildWindows(GetDlgItem(dialog, IDC_TRANSACTION_LINES), &CollectChild,
                   reinterpret_cast<LPARAM>(&lines));
  std::vector<std::wstring> texts;
  for (HWND line : lines) texts.push_back(WindowText(line));
  return texts;
}

// Transaction text goes through the provider: its PIN dialog shows the
// lines, or the PIN of standard input is given to it; what it cannot sign
// with its lines shown is refused before any signature.
TEST_F(TokenToolTest, TransactionTextIsSignedThroughTheProviderWithItsLines) {
  const std::string kServed = "Orlo_Online_Bank_Cert";
  // Both containers get a key pair, so the later refusal of "side" cannot come from a missing key.
  MakeKeyPair(kServed);
  MakeKeyPair("side");
  const std::string text =
      File("transaction.txt", "SH SN IN SI|\"1\";\"Payee\";\"-\";\"Shop\";|\"1\";\"Amount\";\"-\";\"100.00\";|");

  // Filled inside the callback and compared after the tool has ended, when the dialog no longer
  // exists.
  std::vector<std::wstring> shown;
  const ToolRun typed = RunTokenTool({"sign", kServed, "--in", text, "--format", "bin", "--out",
                                      File("dialog.sig")},
                                     "", [&](DWORD process) {
                                       HWND dialog = WaitForProcessDialog(process);
                                       ASSERT_NE(dialog, nullptr) << "no PIN dialog";
                                       // Read before OK is posted, because the lines vanish with
                                       // the dialog.
                                       shown = ShownLines(dialog);
                                       TypeCharacters(GetDlgItem(dialog, IDC_PIN_FIELD), "123456");
                                       PostButton(dialog, IDOK);
                                     });
  ASSERT_EQ(typed.exitCode, kOk) << typed.err;
  EXPECT_TRUE(Contains(typed.err, "through the provider")) << typed.err;
  // Each record becomes one line of its second and fourth fields: "1";"Payee";"-";"Shop"; is shown
  // as Payee:Shop. The leading number and the dash do not appear.
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"Payee:Shop", L"Amount:100.00"}));

  const ToolRun given = RunTokenTool(
      {"sign", kServed, "--in", text, "--format", "bin", "--out", File("given.sig"), "--pin-stdin"},
      kUserPin);
  ASSERT_EQ(given.exitCode, kOk) << given.err;
  // With the same key and text the two signatures must match byte for byte, so giving the PIN on
  // standard input signs the same data as the dialog does.
  EXPECT_EQ(ReadFileText("given.sig"), ReadFileText("dialog.sig"));
  EXPECT_EQ(RunTokenTool({"verify", kServed, "--in", text, "--signature", "given.sig", "--format",
                          "bin"})
                .exitCode,
            kOk);
  // SHA-2 hashes of the text go the same way.
  const ToolRun sha256 = RunTokenTool({"sign", kServed, "--in", text, "--hash", "sha256", "--format",
                                       "bin", "--out", File("sha256.sig"), "--pin-stdin"},
                                      kUserPin);
  ASSERT_EQ(sha256.exitCode, kOk) << sha256.err;
  EXPECT_EQ(RunTokenTool({"verify", kServed, "--in", text, "--signature", "sha256.sig", "--hash",
                          "sha256", "--format", "bin"})
                .exitCode,
            kOk);
  // A wrong PIN passed on to the provider must come back as the same exit code as on the direct
  // way.
  const ToolRun wrong = RunTokenTool({"sign", kServed, "--in", text, "--pin-stdin"}, "999999\n");
  EXPECT_EQ(wrong.exitCode, kWrongPin) << wrong.err;

  // A tab inside the label is what sets this record apart from the one signed above.
  const std::string unshowable =
      File("unshowable.txt", "SH SN IN SI|\"1\";\"Pay\tee\";\"-\";\"Shop\";|");
  // A command that must be refused, with a part of the message that tells its reason from the
  // others.
  struct Refusal {
    std::vector<std::string> arguments;
    const char* reason;
  };
  // The first row uses a text that can be signed in a container that cannot serve it, the second
  // the right container with a text that cannot be shown. Each reason is thus tested alone.
  const Refusal refusals[] = {
      {{"sign", "side", "--in", text, "--pin-stdin"}, "serves the container"},
      {{"sign", kServed, "--in", unshowable, "--pin-stdin"}, "cannot show whole"},
  };
  for (const Refusal& refusal : refusals) {
    // The PIN is correct in both cases, so the refusal does not depend on it, and the empty output
    // shows that no signature was given out.
    const ToolRun run = RunTokenTool(refusal.arguments, kUserPin);
    EXPECT_EQ(run.exitCode, kRefused) << Joined(refusal.arguments) << run.err;
    EXPECT_TRUE(Contains(run.err, refusal.reason)) << run.err;
    EXPECT_TRUE(run.out.empty()) << Joined(refusal.arguments);
  }
}
}  // namespace
}  // namespace vel::e2e
