// A wall-clock time as the exports receive it: the time point with the
// front-end's RFC 3339 text of it (local time with its offset), so that every
// output of one round shows the same time; and seconds since the epoch.
#pragma once

#include <chrono>
#include <string>

namespace hostlib {

struct WallTime {
    std::chrono::system_clock::time_point at;
    std::string rfc3339;
};

// Seconds since the epoch with milliseconds, exactly ("1797626567.123").
std::string EpochText(std::chrono::system_clock::time_point t);

} // namespace hostlib
