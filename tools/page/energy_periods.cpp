#include "energy_periods.h"

#include <ctime>

namespace page {

int64_t PeriodStart(Period per, int64_t time)
{
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_sec = 0;
    local.tm_min = 0;
    if (per == Period::Day) {
        local.tm_hour = 0;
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
    const int64_t next = PeriodStart(per, start + (per == Period::Hour ? 3600 : 26 * 3600));
    return next > start ? next : start + (per == Period::Hour ? 3600 : 86400);
}

void EnergyPeriods::Counter::Take(int64_t v)
{
    const std::optional<int64_t> previous = last ? last : base;
    if (previous && v < *previous) {
        wentBack = true;
        base = v;
    }
    if (!base) {
        base = v; // no reading before: count from the first one
    }
    last = v;
}

std::optional<int64_t> EnergyPeriods::Counter::Close()
{
    std::optional<int64_t> energy;
    if (last && !wentBack) {
        energy = *last - *base;
    }
    if (last) {
        base = last;
    }
    last.reset();
    wentBack = false;
    return energy;
}

EnergyPeriods::EnergyPeriods(Period per, int64_t from, int64_t to) : per_(per)
{
    for (int64_t s = PeriodStart(per, from); s <= to; s = NextPeriodStart(per, s)) {
        EnergyPeriod p;
        p.start = s;
        periods_.push_back(p);
    }
}

void EnergyPeriods::Baseline(int64_t forward, int64_t reverse)
{
    forward_.base = forward;
    reverse_.base = reverse;
}

void EnergyPeriods::CloseUpTo(std::size_t index)
{
    while (open_ < index && open_ < periods_.size()) {
        periods_[open_].forward = forward_.Close();
        periods_[open_].reverse = reverse_.Close();
        ++open_;
    }
}

void EnergyPeriods::Add(int64_t time, int64_t forward, int64_t reverse)
{
    if (periods_.empty() || time < periods_.front().start) {
        return;
    }
    std::size_t index = open_;
    while (index + 1 < periods_.size() && time >= periods_[index + 1].start) {
        ++index;
    }
    if (index + 1 == periods_.size() && time >= NextPeriodStart(per_, periods_.back().start)) {
        return; // after the last period
    }
    CloseUpTo(index);
    forward_.Take(forward);
    reverse_.Take(reverse);
}

std::vector<EnergyPeriod> EnergyPeriods::Finish()
{
    CloseUpTo(periods_.size());
    return std::move(periods_);
}

} // namespace page
