// One meter of the simulated bus as the command line describes it: its slave
// address, its register values (a profile, or the moving defaults) and its
// fault settings.
//
// The text of --meter is ADDRESS[:KEY=VALUE,...], for example "2" or
// "3:profile=p.json,drop=0.01,corrupt=0.01,delay=20". Keys: profile, drop,
// corrupt, late (probabilities), delay, late-by (milliseconds), seed, baud
// and parity (the meter's own line settings). A key not given keeps the
// value of the defaults (the single-meter options; the line's settings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "line_timing.h"

namespace sim {

struct MeterSpec {
    int slave = 1;
    std::string profile;          // empty: the moving defaults
    double drop = 0.0;
    double corrupt = 0.0;
    double late = 0.0;            // probability of a reply held back by lateByMs
    int delayMs = 0;              // before every reply
    int lateByMs = 1000;
    std::optional<uint32_t> seed; // of this meter's faults and noise
    std::optional<int> baud;      // the meter's own line settings; unset: the line's
    std::optional<tools::Parity> parity;
};

// Throws tools::UsageError naming the option, the key and the reason.
MeterSpec ParseMeterSpec(const std::string& text, const MeterSpec& defaults);

} // namespace sim
