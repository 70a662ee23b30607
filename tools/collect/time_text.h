// The time of a collector line: RFC 3339 in local time with its offset and
// milliseconds ("2026-12-18T20:42:47.123+01:00"), and seconds since the epoch.
#pragma once

#include <chrono>
#include <string>

namespace collect {

std::string Rfc3339(std::chrono::system_clock::time_point t);
// Seconds since the epoch with milliseconds, as a JSON number text ("1797626567.123").
std::string EpochText(std::chrono::system_clock::time_point t);

} // namespace collect
