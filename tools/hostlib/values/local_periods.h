// Local hours and days: the periods the energy of a meter is counted in.
// They follow the collector's local time (TZ): days start at local midnight,
// also on days of 23 or 25 hours, and a repeated hour at a change back is a
// period of its own.
#pragma once

#include <cstdint>

namespace hostlib {

enum class Period { Hour, Day };

// The start of the local hour or day that holds `time` (seconds since the epoch).
int64_t PeriodStart(Period per, int64_t time);
// The start of the period after the one that starts at `start`.
int64_t NextPeriodStart(Period per, int64_t start);

} // namespace hostlib
