// Changing a meter's slave address (register 507) or line settings
// (register 550): the programming enable (register 40960) set first and put
// back afterwards, the change read back at the new address or settings, and
// the next step told.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "line_config.h"
#include "line_timing.h"

namespace hostlib {

enum class SetupEnd {
    Done,     // written and read back
    Refused,  // not tried: the new address answers already, no code for the settings, no meter there
    Failed,   // a write not acknowledged, or the read-back did not confirm it
};

struct SetupOutcome {
    SetupEnd end = SetupEnd::Failed;
    std::vector<std::string> steps; // what was done, one line each
    std::string result;             // the last line: the next step, or why not
};

// Moves the meter at `from` to `to` (1-247). `line` is the line as the
// meter answers now (its slave field is not used).
SetupOutcome SetAddress(const LineConfig& line, int from, int to, const std::atomic<bool>& stop);

// Puts the meter at `slave` to the line settings `to`. On a serial port the
// read-back is at the new settings; through a serial server or a gateway
// the server's own line must be changed first, which the result says.
SetupOutcome SetLine(const LineConfig& line, int slave, const tools::LineSettings& to,
                     const std::atomic<bool>& stop);

// The options that reach a meter at `to` from a probe at `from`:
// "--parity even", "--baud 4800 --parity odd".
std::string LineOptions(const tools::LineSettings& from, const tools::LineSettings& to);

} // namespace hostlib
