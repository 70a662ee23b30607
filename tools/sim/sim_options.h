// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "host_port.h"
#include "line_timing.h"
#include "usage_error.h"

namespace sim {

struct SimOptions {
    std::string port;                 // serial device, or
    std::optional<tools::HostPort> tcp; // TCP address to listen on
    tools::LineSettings line;
    int slave = 1;
    std::string profile;
    double drop = 0.0;
    double corrupt = 0.0;
    int delayMs = 0;
    uint32_t seed = 0;
    bool seedGiven = false;
    unsigned long requests = 0;       // 0: until killed
    bool wireTime = false;
};

using UsageError = tools::UsageError;

// False when --help was printed. Throws UsageError with a one-line reason.
bool ParseSimOptions(int argc, char** argv, SimOptions& options);

} // namespace sim
