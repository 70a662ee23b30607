// The lock that round completion holds while the host's check callbacks run:
// jsonMutex_, with the holding thread noted, so that a call the host makes
// from inside a callback on that thread can tell and not wait on the lock it
// already holds (the mutex is not recursive).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "log_line.h"
#include "uni_data_device.h"

namespace unidata {

// Atomics that would need a library lock (or libatomic) are not wanted in
// the plug-in.
static_assert(std::atomic<std::thread::id>::is_always_lock_free,
              "the checks' thread is noted without a lock");
static_assert(std::atomic<int>::is_always_lock_free, "the mode is shared without a lock");

// Locks the mutex and notes this thread as its holder; clears the note
// before unlocking, on every way out.
class RoundChecksLock {
public:
    RoundChecksLock(std::mutex& mutex, std::atomic<std::thread::id>& holder)
        : lock_(mutex), holder_(holder)
    {
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~RoundChecksLock() { holder_.store(std::thread::id(), std::memory_order_relaxed); }
    RoundChecksLock(const RoundChecksLock&) = delete;
    RoundChecksLock& operator=(const RoundChecksLock&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
    std::atomic<std::thread::id>& holder_;
};

} // namespace unidata

template <typename Record, typename Base, int kDataId>
bool UniDataDevice<Record, Base, kDataId>::RefusedInsideRoundChecks(const char* operation)
{
    if (!InsideRoundChecks()) {
        return false;
    }
    unidata::LogLine(operation, " ", this->dataId_, " refused inside the round's checks");
    return true;
}
