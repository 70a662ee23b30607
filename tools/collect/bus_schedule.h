// When each meter of one bus is polled. The bus's thread asks for the meter
// due first, runs its round, and tells the schedule how the round ended; the
// times are handed in, so the rule can be tested without a clock.
//
// The rule:
// - Every meter is due at the start; of meters due at the same time the one
//   listed first goes first.
// - A round's next start is its due time plus the meter's period. A meter
//   that is late by more than that (the bus was busy) is due when its round
//   ends: late meters are not polled twice to catch up, and the earliest due
//   goes first, so a busy bus serves its meters in turn.
// - The period is the meter's interval while it answers. After `offlineAfter`
//   rounds failed in a row the meter is offline and the period doubles with
//   every further failure, from twice max(interval, 1 s) up to the cap
//   (never below the interval). A completed round puts it online again at
//   once, with its own interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace collect {

using SteadyClock = std::chrono::steady_clock;

struct PollPolicy {
    double interval = 60.0;   // seconds between round starts
    double backoffMax = 300.0; // cap of the period of a meter that keeps failing
    int offlineAfter = 3;     // rounds failed in a row before the meter is offline
};

enum class Transition { None, Offline, Online };

class BusSchedule {
public:
    BusSchedule(std::vector<PollPolicy> meters, SteadyClock::time_point start);

    std::size_t Size() const { return meters_.size(); }
    // The meter due first (Size() must not be 0).
    std::size_t Next() const;
    // The meter due first other than `skip` (whose round is held); Size()
    // if there is none.
    std::size_t NextBut(std::size_t skip) const;
    SteadyClock::time_point Due(std::size_t meter) const { return meters_[meter].due; }

    // The round of `meter` due at Due(meter) ended at `ended`.
    Transition Completed(std::size_t meter, SteadyClock::time_point ended);
    Transition Failed(std::size_t meter, SteadyClock::time_point ended);
    // The meter is due again at `at` (its line was lost: the line's own
    // back-off paces the attempts, and the first round after its return
    // is not held back).
    void DueAt(std::size_t meter, SteadyClock::time_point at) { meters_[meter].due = at; }

    bool Online(std::size_t meter) const { return meters_[meter].online; }
    int FailuresInARow(std::size_t meter) const { return meters_[meter].failures; }
    // Seconds between the meter's round starts now: its interval or its back-off.
    double Period(std::size_t meter) const;

private:
    struct Meter {
        PollPolicy policy;
        SteadyClock::time_point due;
        int failures = 0;
        bool online = true;
    };
    void Advance(Meter& m, SteadyClock::time_point ended) const;
    static double PeriodOf(const Meter& m);

    std::vector<Meter> meters_;
};

} // namespace collect
