/*
 * Keeps a due time, a failure count and an online flag per meter, and picks the earliest due.
 * Completed and Failed update the count before they move the due time, because the period depends
 * on it. There is no lock, so one thread makes the calls.
 */
#include "bus_schedule.h"

#include <algorithm>
#include <cmath>

namespace collect {

namespace {

// The back-off of a meter polled back to back starts from this.
constexpr double kBackoffBaseS = 1.0;

SteadyClock::duration Seconds(double s)
{
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

} // namespace

BusSchedule::BusSchedule(std::vector<PollPolicy> meters, SteadyClock::time_point start)
{
    for (auto& p : meters) {
        p.interval = std::max(0.0, p.interval);
        p.offlineAfter = std::max(1, p.offlineAfter);
        meters_.push_back(Meter{p, start, 0, true});
    }
}

std::size_t BusSchedule::Next() const
{
    return NextBut(meters_.size());
}

std::size_t BusSchedule::NextBut(std::size_t skip) const
{
    std::size_t best = meters_.size();
    for (std::size_t i = 0; i < meters_.size(); ++i) {
        if (i != skip && (best == meters_.size() || meters_[i].due < meters_[best].due)) {
            best = i;
        }
    }
    return best;
}

double BusSchedule::PeriodOf(const Meter& m)
{
    const PollPolicy& p = m.policy;
    if (m.failures < p.offlineAfter) {
        return p.interval;
    }
    // With an interval of 60 s, offlineAfter 3 and a cap of 300 s, the third failure gives 120 s,
    // the fourth 240 s and the fifth 300 s.
    const int doublings = std::min(m.failures - p.offlineAfter + 1, 40);
    const double backoff = std::max(p.interval, kBackoffBaseS) * std::ldexp(1.0, doublings);
    return std::max(p.interval, std::min(backoff, p.backoffMax));
}

double BusSchedule::Period(std::size_t meter) const { return PeriodOf(meters_[meter]); }

void BusSchedule::Advance(Meter& m, SteadyClock::time_point ended) const
{
    // Due at 100 s with a period of 60 s, a round ending at 130 s is next due at 160 s; one ending
    // at 175 s is due at once.
    m.due = std::max(m.due + Seconds(PeriodOf(m)), ended);
}

Transition BusSchedule::Completed(std::size_t meter, SteadyClock::time_point ended)
{
    Meter& m = meters_[meter];
    const bool wasOffline = !m.online;
    m.failures = 0;
    m.online = true;
    Advance(m, ended);
    return wasOffline ? Transition::Online : Transition::None;
}

Transition BusSchedule::Failed(std::size_t meter, SteadyClock::time_point ended)
{
    Meter& m = meters_[meter];
    // The count stops here so that it cannot overflow.
    if (m.failures < 1000000) {
        ++m.failures;
    }
    Transition t = Transition::None;
    if (m.online && m.failures >= m.policy.offlineAfter) {
        m.online = false;
        t = Transition::Offline;
    }
    Advance(m, ended);
    return t;
}

} // namespace collect
