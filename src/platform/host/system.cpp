/*
 * Backs the system seam with the standard library: wall clock, append files, random bytes and a
 * per-thread error value. Tests steer the clock and the generator through two overrides, each
 * behind its own mutex; the matching reader consults its override before it turns to the real
 * source.
 */
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <mutex>
#include <string>

#include "platform/host/host_system.h"

namespace vel {
namespace {
std::mutex clockMutex;
std::optional<LocalTime> fixedTime;
std::mutex randomMutex;
std::function<bool(std::size_t)> randomFails;
thread_local std::uint32_t lastError = 0;
}  // namespace

void host::SetFixedLocalTime(std::optional<LocalTime> time) {
  std::lock_guard<std::mutex> hold(clockMutex);
  fixedTime = time;
}

void host::SetOsRandomFailure(std::function<bool(std::size_t count)> fails) {
  std::lock_guard<std::mutex> hold(randomMutex);
  randomFails = std::move(fails);
}

LocalTime CurrentLocalTime() {
  {
    std::lock_guard<std::mutex> hold(clockMutex);
    if (fixedTime) return *fixedTime;
  }
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
#if defined(_WIN32)
  localtime_s(&parts, &seconds);
#else
  localtime_r(&seconds, &parts);
#endif
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min, parts.tm_sec, static_cast<int>(millis)};
}

std::FILE* OpenForAppend(const char* path) {
  std::string local(path);
  // A POSIX fopen takes '\' as part of a file name; with this, logs\a.txt opens logs/a.txt.
  for (char& c : local)
    if (c == '\\') c = '/';
  return std::fopen(local.c_str(), "a+");
}

bool OsRandom(std::uint8_t* buffer, std::size_t count) {
  {
    std::lock_guard<std::mutex> hold(randomMutex);
    // Runs with randomMutex held, so the predicate must not call OsRandom or SetOsRandomFailure
    // itself. A forced failure leaves the buffer untouched.
    if (randomFails && randomFails(count)) return false;
  }
  // The system's generator in both builds (/dev/urandom, rand_s).
  std::random_device source;
  for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>(source());
  return true;
}

std::uint32_t LastErrorValue() { return lastError; }
void SetLastErrorValue(std::uint32_t value) { lastError = value; }
}  // namespace vel
