/*
 * Decodes a completed round's record, feeds its energy counters and the meter's clock drift to the
 * marks, and returns a reference to the one kept result, which the next round overwrites.
 */
#include "round_energy.h"

#include <chrono>

#include "exact_values.h"
#include "meter_clock.h"

namespace hostlib {

const RoundEnergy& MeterEnergy::Round(const WallTime& time, const std::vector<unsigned char>& record)
{
    last_.closed = false;
    const std::vector<ExactValue> values = DecodeExactValues(record.data(), record.size());
    int64_t forward = 0, reverse = 0;
    int decimals = 0;
    if (!EnergyCounters(values, forward, reverse, decimals)) {
        return last_;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.at.time_since_epoch()).count();
    last_.closed = !marks_.Round(seconds, forward, reverse, ClockDriftSeconds(values, time.at)).empty();
    // The JSON depends on the decimals as well as on the totals, so either change rebuilds it;
    // other rounds reuse the text.
    if (last_.closed || decimals != last_.decimals) {
        last_.hour = marks_.LastHour();
        last_.day = marks_.LastDay();
        last_.decimals = decimals;
        last_.hourJson = EnergyTotalJson(last_.hour, decimals);
        last_.dayJson = EnergyTotalJson(last_.day, decimals);
    }
    return last_;
}

} // namespace hostlib
