// A meter's energy per closed local hour and day, with what a user needs to
// trust it: each period's energy is its last reading less the last reading
// before it (what the meter counted by its last round in it), in the
// meter's integers, so the figures are exact, with its marks:
//
//   complete  every round the interval promised came, no counter went
//             back, the meter's clock kept pace with the collector's;
//   gap       rounds missing (how many): the energy of the gap counts in
//             the period whose round ended it, which is marked too;
//   reset     a counter went back (a meter replaced or cleared, a bad
//             read): that step counts 0, so the figure may be low;
//   clock     the meter's clock jumped against the collector's (set, or a
//             collector clock that jumped) by more than kClockJumpS.
//
// A period closes with the first round of a later one; periods without any
// round are not reported (their energy shows in the next that has one). The
// first period after the start lacks the rounds before it: a gap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exact_values.h"
#include "local_periods.h"

namespace hostlib {

// A change of (meter clock - collector clock) between two rounds beyond
// this many seconds is a jump; a round's own duration and the meter's
// second-wise clock stay far below it.
constexpr int64_t kClockJumpS = 30;

struct EnergyTotal {
    Period period = Period::Hour;
    int64_t start = 0, end = 0; // seconds since the epoch
    int64_t forward = 0, reverse = 0; // the meter's integers (hundredths of a kWh)
    long rounds = 0;
    long missingRounds = 0;
    bool reset = false;
    bool clockJump = false;
    bool Complete() const { return missingRounds == 0 && !reset && !clockJump; }
    // "complete", else those of "gap", "reset", "clock" that apply.
    std::vector<std::string> Marks() const;
};

// The forward and reverse energy counters of a round's values, as the
// meter's integers, and their decimals; false when the values lack them.
bool EnergyCounters(const std::vector<ExactValue>& values, int64_t& forward, int64_t& reverse, int& decimals);

// A period as JSON: start and end (RFC 3339), each direction's energy in
// kWh with the meter's decimals, rounds, missing rounds and marks; "null"
// for none. The MQTT energy message and the page show the same.
std::string EnergyTotalJson(const std::optional<EnergyTotal>& period, int decimals);

class EnergyMarks {
public:
    // `intervalS` between rounds; 0 or less: no rounds are counted missing.
    explicit EnergyMarks(double intervalS) : interval_(intervalS) {}

    // A completed round at `time` with the energy counters and the clock's
    // drift (none when unreadable): the periods it closed, the hour first.
    std::vector<EnergyTotal> Round(int64_t time, int64_t forward, int64_t reverse, std::optional<int64_t> drift);

    const std::optional<EnergyTotal>& LastHour() const { return lastHour_; }
    const std::optional<EnergyTotal>& LastDay() const { return lastDay_; }

private:
    struct Reading {
        int64_t time, forward, reverse;
        std::optional<int64_t> drift;
    };
    // Rounds missed between two readings, those before `until` only.
    long Missed(int64_t from, int64_t to, int64_t until) const;
    void Advance(EnergyTotal& open, Period per, int64_t time, std::vector<EnergyTotal>& closed);

    double interval_;
    std::optional<Reading> last_;
    EnergyTotal hour_, day_;
    bool open_ = false;
    std::optional<EnergyTotal> lastHour_, lastDay_;
};

} // namespace hostlib
