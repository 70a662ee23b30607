/*
 * Turns counter readings in time order into one difference per period. Add finds the reading's
 * period, closes those before it, then hands the reading to both counters; Finish closes the rest
 * and moves the result out, so it comes last.
 */
#include "energy_periods.h"

namespace page {

void EnergyPeriods::Counter::Take(int64_t v)
{
    // Compared across periods too: without a reading in this one, the base stands in.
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
    // A period without readings keeps the old base. With base 100 and readings 105 and 112, the
    // energy is 12 and the next base 112.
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
    // A reading exactly on a period's start belongs to that period.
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
