// The meter's own clock against the collector's: the clock registers read as
// a local time, how far the meter is off (meter clock - collector clock, in
// whole seconds), and the collector's alarm when it is off by more than a
// limit. Shared by the exports and the energy marks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exact_values.h"
#include "round_events.h"
#include "wall_time.h"

namespace hostlib {

// The collector's own alarm of a meter's clock, beside the plug-in's alarms.
extern const char* const kClockDriftAlarmId; // "clock_drift"
extern const char* const kClockDriftSignal;  // "meter_clock"

// The meter's clock as seconds since the epoch, read as the collector's local
// time; none when a clock register is no BCD or the date is not one.
std::optional<int64_t> MeterClockEpoch(const std::vector<ExactValue>& values);
// Meter clock - collector clock at `at`, in whole seconds; none without a valid clock.
std::optional<int64_t> ClockDriftSeconds(const std::vector<ExactValue>& values,
                                         std::chrono::system_clock::time_point at);
// The clock-drift alarm of a round: active while |drift| > limitS; a clock
// that cannot be read counts as off. None when limitS <= 0 (no alarm asked for).
std::optional<AlarmState> ClockDriftAlarm(const std::vector<ExactValue>& values,
                                          std::chrono::system_clock::time_point at, double limitS);

// Every alarm of a round as the exports show it: the plug-in's (round_events.h)
// with each value the record's exact decimal text of its signal (the plug-in
// quotes floats: 219.399994 is 219.4 in the record; its alarm text stays as
// it is), then the clock-drift alarm when asked for.
std::vector<AlarmState> RoundAlarms(const Json::Value& events, const std::vector<ExactValue>& values,
                                    std::chrono::system_clock::time_point at, double clockDriftLimitS);

} // namespace hostlib
