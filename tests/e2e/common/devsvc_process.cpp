// Starting, controlling and stopping one devsvc.exe process.
#include "tests/e2e/common/devsvc_process.h"

#include <filesystem>

#include "sim/devsvc/control_client.h"
#include "sim/token/owner_only_descriptor.h"

namespace vel::e2e {
namespace {
// A started service answers "pid" at once; the probe is bounded only so that
// a process that exits or hangs meanwhile is noticed.
constexpr unsigned kProbeTimeoutMs = 2000;
constexpr unsigned kControlTimeoutMs = 10000;

// Private to this user, as the service requires of a folder that exists.
std::wstring FreshStateDirectory() {
  sim::OwnerOnlyDescriptor owner(L"FA", true);
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring base = length > 0 && length <= MAX_PATH ? std::wstring(temp, length) : L".\\";
  for (unsigned attempt = 0;; ++attempt) {
    const std::wstring candidate = base + L"velsim-" + std::to_wstring(GetCurrentProcessId()) +
                                   L"-" + std::to_wstring(GetTickCount64()) + L"-" +
                                   std::to_wstring(attempt);
    if (CreateDirectoryW(candidate.c_str(), owner.Attributes())) return candidate;
  }
}

// Quotes one argument for CreateProcessW's command line.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  // Backslashes are held back until the next character is known, because they are only special in
  // front of a quote.
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run is doubled and one more escapes the quote itself: one backslash and a
    // quote become three backslashes and a quote. Before other characters the run is written as it
    // was.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  // A trailing run stands before the closing quote, so it is doubled: a path ending in one
  // backslash ends in two, and the quote still closes the argument.
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

HANDLE KillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}
}  // namespace

std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  // A truncated path is reported as the full buffer size, MAX_PATH + 1; it is treated as empty,
  // which leads to the relative folder below.
  std::wstring directory(path, length > MAX_PATH ? 0 : length);
  const std::size_t slash = directory.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L".\\" : directory.substr(0, slash + 1);
}

DevsvcProcess::DevsvcProcess(DevsvcOptions options)
    : options_(std::move(options)),
      executable_(options_.executable.empty() ? ProgramDirectory() + L"devsvc.exe"
                                              : options_.executable) {}

DevsvcProcess::~DevsvcProcess() {
  // Stop waits for the process to end, so the service no longer holds files open in the state
  // folder when it is removed.
  Stop();
  if (job_ != nullptr) CloseHandle(job_);
  if (!stateDirectory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(stateDirectory_, ignored);
  }
}

bool DevsvcProcess::Start() {
  if (Running()) return true;
  // Made once and then kept, so a Restart finds the state that the earlier run left.
  if (stateDirectory_.empty()) stateDirectory_ = FreshStateDirectory();
  // The program path comes first as the child's argv[0]. The string is not const because
  // CreateProcessW may write to the command line buffer.
  std::wstring commandLine = Quoted(executable_) + L" --state " + Quoted(stateDirectory_) +
                             L" --tokens " + std::to_wstring(options_.tokens);
  for (const std::wstring& argument : options_.arguments) commandLine += L" " + Quoted(argument);
  if (job_ == nullptr) job_ = KillOnCloseJob();
  if (job_ == nullptr) return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Suspended until it is in the job: it must not get to serve outside it.
  if (!CreateProcessW(executable_.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED, nullptr, nullptr, &startup, &process_)) {
    process_ = {};
    return false;
  }
  if (!AssignProcessToJobObject(job_, process_.hProcess)) {
    // The process is still suspended here; Stop ends it and closes both handles.
    Stop();
    return false;
  }
  ResumeThread(process_.hThread);
  const ULONGLONG deadline = GetTickCount64() + options_.readyTimeoutMs;
  while (GetTickCount64() < deadline) {
    // An early exit, for instance on a bad option, ends the wait at once instead of using up
    // readyTimeoutMs.
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0) break;
    // Ready when the control pipe answers with our process: a stale service
    // from elsewhere answers with its own.
    if (devsvc::SendControlCommand("pid", kProbeTimeoutMs) ==
        std::to_string(process_.dwProcessId)) {
      return true;
    }
  }
  Stop();
  return false;
}

bool DevsvcProcess::Restart() {
  Stop();
  return Start();
}

void DevsvcProcess::Stop() {
  if (process_.hProcess == nullptr) return;
  TerminateProcess(process_.hProcess, 1);
  // TerminateProcess only starts the ending; without this wait a Restart could launch the new
  // service while the old one still exists.
  WaitForSingleObject(process_.hProcess, INFINITE);
  CloseHandle(process_.hThread);
  CloseHandle(process_.hProcess);
  // With the handles cleared, a second Stop does nothing and Running answers false.
  process_ = {};
}

bool DevsvcProcess::Running() const {
  // A wait of zero time only polls: WAIT_TIMEOUT means the process has not ended yet.
  return process_.hProcess != nullptr && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
}

std::optional<std::string> DevsvcProcess::Control(const std::string& command) const {
  if (!Running()) return std::nullopt;
  return devsvc::SendControlCommand(command, kControlTimeoutMs);
}
}  // namespace vel::e2e
