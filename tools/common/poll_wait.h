// Waiting for descriptors with a timeout of sub-millisecond resolution.
// poll() takes whole milliseconds, so every short wait of a line exchange
// (a silence, the rest of a reply) would be rounded up by up to 1 ms.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>

namespace tools {

// poll() for at most `wait` (nothing if not positive), through ppoll().
// Returns what poll() returns; errno as poll() sets it.
int PollFor(pollfd* fds, std::size_t count, std::chrono::nanoseconds wait);

} // namespace tools
