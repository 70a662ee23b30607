/*
 * Turns a series of meter readings into energy totals per local hour and day, with marks for gaps,
 * counter resets and clock jumps. For each reading Round first lets Advance close the periods that
 * have ended and open new ones, then credits the step since the last reading to the open hour and
 * day. Missed supplies the count of absent rounds and splits it at a period's boundary. All of
 * this works against last_, so last_ may be replaced only after the other steps.
 */
#include "energy_marks.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "json_text.h"
#include "wall_time.h"

namespace hostlib {

std::vector<std::string> EnergyTotal::Marks() const
{
    std::vector<std::string> marks;
    if (missingRounds > 0) {
        marks.push_back("gap");
    }
    if (reset) {
        marks.push_back("reset");
    }
    if (clockJump) {
        marks.push_back("clock");
    }
    if (marks.empty()) {
        marks.push_back("complete");
    }
    return marks;
}

bool EnergyCounters(const std::vector<ExactValue>& values, int64_t& forward, int64_t& reverse, int& decimals)
{
    // Both counters must be found. On false the outputs may be partly written, so use them only
    // after true. The decimals come from the forward counter alone.
    int found = 0;
    for (const auto& v : values) {
        const std::string metric = v.entry->metric;
        if (metric == "forward_active_energy") {
            forward = v.raw;
            decimals = v.decimals;
            ++found;
        } else if (metric == "reverse_active_energy") {
            reverse = v.raw;
            ++found;
        }
    }
    return found == 2;
}

long EnergyMarks::Missed(int64_t from, int64_t to, int64_t until) const
{
    // The negated test also turns away a NaN interval.
    if (!(interval_ > 0) || to <= from) {
        return 0;
    }
    // Rounds were due at from + k x interval; one late by up to half an interval is none missed.
    const double dt = static_cast<double>(to - from);
    if (dt <= 1.5 * interval_) {
        return 0;
    }
    // With an interval of 60, readings at 0 and 180 give 3 - 1 = 2 missed, due at 60 and 120. With
    // until at 100, ceil(100 / 60) - 1 = 1 of them counts; a round due exactly at until is not
    // before it.
    const long missed = std::lround(dt / interval_) - 1;
    if (until >= to) {
        return missed;
    }
    // Those due before `until`.
    const double span = static_cast<double>(until - from);
    const long before = span > 0 ? static_cast<long>(std::ceil(span / interval_)) - 1 : 0;
    return before < 0 ? 0 : (before < missed ? before : missed);
}

void EnergyMarks::Advance(EnergyTotal& open, Period per, int64_t time, std::vector<EnergyTotal>& closed)
{
    const int64_t start = PeriodStart(per, time);
    if (open_ && start == open.start) {
        return;
    }
    // An open period implies an earlier reading, so last_ can be read here. With an interval of
    // 60, a reading 100 s before the hour's end and the next 140 s after it miss three rounds: one
    // is added to the old hour, and the subtraction below gives the new one two.
    if (open_) {
        // The rounds missed from the last reading to the period's end are its own.
        open.missingRounds += Missed(last_->time, time, open.end);
        closed.push_back(open);
        (per == Period::Hour ? lastHour_ : lastDay_) = open;
    }
    open = EnergyTotal();
    open.period = per;
    open.start = start;
    open.end = NextPeriodStart(per, start);
    if (last_) {
        // The missed rounds of a gap that began before this period, from its start on.
        open.missingRounds = Missed(last_->time, time, time) - Missed(last_->time, time, start);
    } else if (interval_ > 0) {
        // The first reading: the rounds before it in its period never came.
        open.missingRounds = static_cast<long>(static_cast<double>(time - start) / interval_);
    }
}

std::vector<EnergyTotal> EnergyMarks::Round(int64_t time, int64_t forward, int64_t reverse,
                                            std::optional<int64_t> drift)
{
    std::vector<EnergyTotal> closed;
    if (last_ && time < last_->time) {
        // The collector's clock went back: a jump for the open periods, and the reading is the new baseline.
        hour_.clockJump = day_.clockJump = true;
        last_ = Reading{time, forward, reverse, drift};
        return closed;
    }
    // Taken before Advance changes them: they tell whether a period carried on or was just opened.
    const bool wasOpen = open_;
    const int64_t hourBefore = hour_.start, dayBefore = day_.start;
    Advance(hour_, Period::Hour, time, closed);
    Advance(day_, Period::Day, time, closed);
    open_ = true;
    for (EnergyTotal* t : {&hour_, &day_}) {
        const bool same = wasOpen && t->start == (t == &hour_ ? hourBefore : dayBefore);
        if (last_) {
            // A period just opened already got its share of the gap in Advance; adding it here
            // would count it twice.
            if (same) {
                t->missingRounds += Missed(last_->time, time, time);
            }
            // The step since the last reading goes to the period of this round, even when it began
            // in the one just closed. The directions are judged apart: a forward counter falling
            // from 500 to 20 adds 0 and marks a reset, while a rise in reverse still counts.
            const int64_t df = forward - last_->forward;
            const int64_t dr = reverse - last_->reverse;
            if (df < 0 || dr < 0) {
                t->reset = true;
            }
            t->forward += df > 0 ? df : 0;
            t->reverse += dr > 0 ? dr : 0;
            // Compared only when both rounds could read the clock. A change of exactly 30 s is no
            // jump yet.
            if (drift && last_->drift && std::llabs(*drift - *last_->drift) > kClockJumpS) {
                t->clockJump = true;
            }
        }
        ++t->rounds;
    }
    last_ = Reading{time, forward, reverse, drift};
    return closed;
}

std::string EnergyTotalJson(const std::optional<EnergyTotal>& p, int decimals)
{
    if (!p) {
        return "null";
    }
    std::string marks;
    for (const auto& m : p->Marks()) {
        marks += (marks.empty() ? "" : ",") + JsonString(m);
    }
    using std::chrono::system_clock;
    // Joined as text so that the energies go from the meter's integers to DecimalText without
    // passing through a floating-point value.
    return "{\"start\":" + JsonString(Rfc3339(system_clock::from_time_t(static_cast<std::time_t>(p->start)))) +
           ",\"end\":" + JsonString(Rfc3339(system_clock::from_time_t(static_cast<std::time_t>(p->end)))) +
           ",\"forward_active_energy\":{\"value\":" + DecimalText(p->forward, decimals) +
           ",\"unit\":\"kWh\"},\"reverse_active_energy\":{\"value\":" + DecimalText(p->reverse, decimals) +
           ",\"unit\":\"kWh\"},\"rounds\":" + std::to_string(p->rounds) +
           ",\"missing_rounds\":" + std::to_string(p->missingRounds) + ",\"marks\":[" + marks + "]}";
}

} // namespace hostlib
