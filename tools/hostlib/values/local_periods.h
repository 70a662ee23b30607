// Local hours, days and months: the periods the energy of a meter is counted in.
// They follow the collector's local time (TZ): days start at local midnight,
// also on days of 23 or 25 hours, months on their first day, and a repeated hour at a change back is a
// period of its own.
#pragma once

#include <cstdint>

namespace hostlib {

enum class Period { Hour, Day, Month };

// The start of the local hour, day or month that holds `time` (seconds since the epoch).
int64_t PeriodStart(Period per, int64_t time);
// The start of the period after the one that starts at `start`.
int64_t NextPeriodStart(Period per, int64_t start);

} // namespace hostlib
