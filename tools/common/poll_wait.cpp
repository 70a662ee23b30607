/*
 * Splits a nanosecond wait into the seconds and nanoseconds ppoll() takes: 1500000000 ns becomes 1
 * s and 500000000 ns.
 */
#include "poll_wait.h"

#include <ctime>

namespace tools {

int PollFor(pollfd* fds, std::size_t count, std::chrono::nanoseconds wait)
{
    const long long ns = wait.count() > 0 ? static_cast<long long>(wait.count()) : 0;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return ppoll(fds, static_cast<nfds_t>(count), &ts, nullptr);
}

} // namespace tools
