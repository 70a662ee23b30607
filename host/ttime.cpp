/*
 * Breaks a time point into packed calendar fields.
 */
#include "ttime.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

ttime_t get_ttime(boost::posix_time::ptime t)
{
    ttime_t out{0, 0, 0, 0, 0, 0};
    // Checked first because a special value has no calendar date to split.
    if (t.is_special()) {
        return out;
    }
    const auto date = t.date();
    const auto tod = t.time_of_day();
    out.year = static_cast<uint16_t>(date.year());
    out.month = static_cast<uint8_t>(date.month().as_number());
    out.day = static_cast<uint8_t>(date.day());
    out.hour = static_cast<uint8_t>(tod.hours());
    out.minute = static_cast<uint8_t>(tod.minutes());
    // Fractions are dropped, not rounded: 12:34:56.9 gives second 56.
    out.second = static_cast<uint8_t>(tod.seconds());
    return out;
}
