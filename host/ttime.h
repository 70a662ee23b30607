// The host's seven-byte calendar time: what a device copies into the update
// time fields of its record.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

#include "host_export.h"

#pragma pack(push, 1)
struct ttime_t {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};
#pragma pack(pop)

static_assert(sizeof(ttime_t) == 7, "ttime_t is seven bytes");

// Splits a time point into year, month, day, hour, minute and second. A special
// value (not-a-date-time, infinity) gives all zeros.
HOST_API ttime_t get_ttime(boost::posix_time::ptime t);
