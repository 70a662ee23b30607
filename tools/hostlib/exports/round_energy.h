// A meter's energy marks (energy_marks.h) worked out once per completed
// round, beside the round, and handed with it to every export: the MQTT
// energy message, the Prometheus families and the live page all show the
// same closed hours and days.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "energy_marks.h"
#include "wall_time.h"

namespace hostlib {

// The marks as they stand after a round.
struct RoundEnergy {
    bool closed = false;             // the round closed an hour (and maybe a day)
    std::optional<EnergyTotal> hour; // the last closed local hour
    std::optional<EnergyTotal> day;  // the last closed local day
    int decimals = 0;                // the energy counters' decimals, as last read
    // The two periods as JSON (EnergyTotalJson), as the MQTT energy message
    // and the page show them.
    std::string hourJson = "null", dayJson = "null";
};

// One meter's marks over its completed rounds.
class MeterEnergy {
public:
    // `intervalS` between the meter's rounds (EnergyMarks).
    explicit MeterEnergy(double intervalS) : marks_(intervalS) {}

    // A completed round's record at `time`; a record without the energy
    // counters leaves the marks as they were (and closes nothing).
    const RoundEnergy& Round(const WallTime& time, const std::vector<unsigned char>& record);

private:
    EnergyMarks marks_;
    RoundEnergy last_;
};

} // namespace hostlib
