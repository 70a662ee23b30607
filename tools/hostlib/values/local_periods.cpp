#include "local_periods.h"

#include <ctime>

namespace hostlib {

int64_t PeriodStart(Period per, int64_t time)
{
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_sec = 0;
    local.tm_min = 0;
    if (per != Period::Hour) {
        local.tm_hour = 0;
        if (per == Period::Month) {
            local.tm_mday = 1;
        }
        local.tm_isdst = -1; // midnight may fall on the other side of a change
    }
    // An hour keeps the offset it had (tm_isdst as localtime gave it).
    const std::time_t start = std::mktime(&local);
    return start <= t ? static_cast<int64_t>(start) : time - time % 3600;
}

int64_t NextPeriodStart(Period per, int64_t start)
{
    // An hour later is the next local hour (a repeated hour at a change back
    // is a period of its own); 26 hours after a midnight lies in the next
    // day, which days of 23 to 25 hours leave true.
    // 32 days after a month's first day lie in the next month.
    const int64_t later = per == Period::Hour ? 3600 : per == Period::Day ? 26 * 3600 : 32 * 86400;
    const int64_t next = PeriodStart(per, start + later);
    return next > start ? next : start + (per == Period::Hour ? 3600 : 86400);
}

} // namespace hostlib
