/*
 * Reads the meter's clock as local time, measures it against a given moment and turns the
 * difference into an alarm. MeterClockEpoch feeds ClockDriftSeconds, which feeds ClockDriftAlarm;
 * an unreadable clock travels up as nullopt until the alarm turns it into an active state.
 * RoundAlarms adds that alarm to those taken from the round's events.
 */
#include "meter_clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace hostlib {

const char* const kClockDriftAlarmId = "clock_drift";
const char* const kClockDriftSignal = "meter_clock";

std::optional<int64_t> MeterClockEpoch(const std::vector<ExactValue>& values)
{
    const std::string text = MeterClockText(values);
    std::tm tm{};
    if (text.empty() || std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
        return std::nullopt;
    }
    // mktime would quietly turn month 13 into January of the next year, so the ranges are checked
    // before it. Second 60 passes as a leap second.
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. This has to
    // follow the range check, which expects months 1 to 12.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // The registers carry no daylight-saving flag; -1 lets mktime work it out from the time zone.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(t);
}

std::optional<int64_t> ClockDriftSeconds(const std::vector<ExactValue>& values,
                                         std::chrono::system_clock::time_point at)
{
    const auto clock = MeterClockEpoch(values);
    if (!clock) {
        return std::nullopt;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return *clock - static_cast<int64_t>(now);
}

std::optional<AlarmState> ClockDriftAlarm(const std::vector<ExactValue>& values,
                                          std::chrono::system_clock::time_point at, double limitS)
{
    // Written as a negation so that NaN also means no alarm.
    if (!(limitS > 0)) {
        return std::nullopt;
    }
    AlarmState a;
    a.alarmId = kClockDriftAlarmId;
    a.signal = kClockDriftSignal;
    a.level = 1;
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", limitS);
    const auto drift = ClockDriftSeconds(values, at);
    if (!drift) {
        a.active = true;
        a.text = "the meter's clock cannot be read";
        return a;
    }
    a.valueText = std::to_string(*drift);
    // The limit itself is still allowed: with 60, a drift of 60 or -60 stays inactive and 61
    // raises the alarm.
    a.active = std::fabs(static_cast<double>(*drift)) > limitS;
    if (a.active) {
        a.text = "the meter's clock is off by " + a.valueText + " s (limit " + limit + " s)";
    }
    return a;
}

std::vector<AlarmState> RoundAlarms(const Json::Value& events, const std::vector<ExactValue>& values,
                                    std::chrono::system_clock::time_point at, double clockDriftLimitS)
{
    std::vector<AlarmState> alarms = AlarmStates(events);
    for (auto& a : alarms) {
        for (const auto& v : values) {
            // The two coded registers keep the event's own value text, and the valid test stops an
            // empty text from replacing it.
            if (a.signal == v.entry->signal && v.entry->decode != dds::Decode::BaudParity &&
                v.entry->decode != dds::Decode::ProgramEnable && v.valid) {
                a.valueText = v.text;
            }
        }
    }
    if (auto drift = ClockDriftAlarm(values, at, clockDriftLimitS)) {
        alarms.push_back(std::move(*drift));
    }
    return alarms;
}

} // namespace hostlib
