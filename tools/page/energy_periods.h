// Energy per local hour, day or month from a meter's counter readings: a period's
// energy is its last reading less the last reading before it (the baseline;
// for the first period with none before it, its own first reading), in the
// meter's integers, so the sums are exact. A period without readings has
// none; what the meter counted meanwhile shows in the next period that has
// readings. A counter that went back (a meter replaced or reset) gives that
// period none and starts again from the new reading.
//
// Periods follow the collector's local time (TZ): days start at local
// midnight, also on days of 23 or 25 hours, and months on their first day.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "local_periods.h"

namespace page {

using hostlib::NextPeriodStart;
using hostlib::Period;
using hostlib::PeriodStart;

struct EnergyPeriod {
    int64_t start = 0;
    // Meter integers (hundredths of a kWh): none where the period has no readings.
    std::optional<int64_t> forward, reverse;
};

class EnergyPeriods {
public:
    // The periods that hold from .. to (from <= to).
    EnergyPeriods(Period per, int64_t from, int64_t to);

    // The last reading before the first period, when the history has one.
    void Baseline(int64_t forward, int64_t reverse);
    // Readings in time order; those outside the periods are left out.
    void Add(int64_t time, int64_t forward, int64_t reverse);
    std::vector<EnergyPeriod> Finish();

    int64_t FirstStart() const { return periods_.empty() ? 0 : periods_.front().start; }

private:
    struct Counter {
        std::optional<int64_t> base; // the last reading before the open period
        std::optional<int64_t> last; // the open period's last reading
        bool wentBack = false;
        void Take(int64_t v);
        std::optional<int64_t> Close();
    };
    void CloseUpTo(std::size_t index);

    Period per_;
    std::vector<EnergyPeriod> periods_;
    std::size_t open_ = 0; // index of the period that readings go to
    Counter forward_, reverse_;
};

} // namespace page
