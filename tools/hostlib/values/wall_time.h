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

// RFC 3339 in local time with its offset and milliseconds
// ("2026-12-18T20:42:47.123+01:00"); empty if the time cannot be converted.
std::string Rfc3339(std::chrono::system_clock::time_point t);
// Seconds since the epoch with milliseconds, exactly ("1797626567.123").
std::string EpochText(std::chrono::system_clock::time_point t);
// The time point with its RFC 3339 text.
WallTime WallTimeOf(std::chrono::system_clock::time_point t);

} // namespace hostlib
