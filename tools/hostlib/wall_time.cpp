/*
 * Splits whole milliseconds into seconds and remainder in integers, so no floating-point rounding
 * enters.
 */
#include "wall_time.h"

#include <cstdio>

namespace hostlib {

std::string EpochText(std::chrono::system_clock::time_point t)
{
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // The sign is written apart: -1500 ms gives 1500 here and "-1.500" below.
    const unsigned long long magnitude = ms < 0 ? 0ULL - static_cast<unsigned long long>(ms)
                                                : static_cast<unsigned long long>(ms);
    char text[32];
    std::snprintf(text, sizeof text, "%s%llu.%03llu", ms < 0 ? "-" : "", magnitude / 1000, magnitude % 1000);
    return text;
}

} // namespace hostlib
