/*
 * Writes a system_clock moment as local time with its UTC offset or as seconds since the epoch,
 * both to the millisecond. WallTimeOf keeps the moment together with its local text.
 */
#include "wall_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace hostlib {

namespace {

struct Split {
    std::time_t seconds;
    long millis;
};

Split SplitTime(std::chrono::system_clock::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    long long s = ms / 1000;
    long m = static_cast<long>(ms % 1000);
    // Division rounds toward zero, so a time before the epoch leaves a negative remainder: -1500
    // ms gives -1 s and -500 ms, which the borrow turns into -2 s and 500 ms.
    if (m < 0) {
        m += 1000;
        --s;
    }
    return {static_cast<std::time_t>(s), m};
}

} // namespace

std::string Rfc3339(std::chrono::system_clock::time_point t)
{
    const Split s = SplitTime(t);
    std::tm tm{};
    if (localtime_r(&s.seconds, &tm) == nullptr) {
        return "";
    }
    char date[32];
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0) {
        return "";
    }
    const long offset = tm.tm_gmtoff; // seconds east of UTC
    // The sign is printed separately, so the split works on the magnitude: -12600 s is 210
    // minutes, written -03:30.
    const long minutes = std::labs(offset) / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03ld%c%02ld:%02ld", date, s.millis, offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return text;
}

std::string EpochText(std::chrono::system_clock::time_point t)
{
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Negating as unsigned avoids overflow at the smallest value. The sign covers the whole number
    // here, so -1500 ms reads -1.500.
    const unsigned long long magnitude = ms < 0 ? 0ULL - static_cast<unsigned long long>(ms)
                                                : static_cast<unsigned long long>(ms);
    char text[32];
    std::snprintf(text, sizeof text, "%s%llu.%03llu", ms < 0 ? "-" : "", magnitude / 1000, magnitude % 1000);
    return text;
}

WallTime WallTimeOf(std::chrono::system_clock::time_point t) { return WallTime{t, Rfc3339(t)}; }

} // namespace hostlib
