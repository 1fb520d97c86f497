// A thread that nobody joins, started through the system's own call. The
// threads runtime of our toolchain hands the record of a std::thread that
// ended before it was detached to the next thread while the first one is
// still leaving; that next thread may then end without running its work.
// For the service that was a connection nobody served: a control command or
// a module request that never got its answer.
#pragma once
#include <functional>

namespace devsvc {
// Runs work on a new thread; false when none could be started (work is then
// not run). An exception that leaves work ends the process, as with std::thread.
bool StartDetachedThread(std::function<void()> work);
}  // namespace devsvc
