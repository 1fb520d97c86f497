// Detached threads through CreateThread.
#include "sim/devsvc/detached_thread.h"

#include <windows.h>

#include <exception>
#include <memory>
#include <new>

namespace devsvc {
namespace {
DWORD WINAPI RunWork(void* parameter) {
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(parameter));
  try {
    (*work)();
  } catch (...) {
    std::terminate();  // no exception may unwind into the system's frames
  }
  return 0;
}
}  // namespace

bool StartDetachedThread(std::function<void()> work) {
  std::unique_ptr<std::function<void()>> owned(new (std::nothrow)
                                                   std::function<void()>(std::move(work)));
  if (owned == nullptr) return false;
  HANDLE thread = CreateThread(nullptr, 0, RunWork, owned.get(), 0, nullptr);
  if (thread == nullptr) return false;
  owned.release();  // the thread owns it now
  CloseHandle(thread);
  return true;
}
}  // namespace devsvc
