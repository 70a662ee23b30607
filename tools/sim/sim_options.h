// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_port.h"
#include "line_timing.h"
#include "meter_option.h"
#include "usage_error.h"

namespace sim {

struct SimOptions {
    std::string port;                      // serial device, or
    std::string pty;                       // a pty made here, its other end linked at this path, or
    std::optional<tools::HostPort> tcp;    // Modbus TCP address to listen on, or
    std::optional<tools::HostPort> rtuTcp; // address to listen on for RTU frames over TCP
    tools::LineSettings line;
    // One meter, and the defaults of every --meter.
    int slave = 1;
    std::string profile;
    double drop = 0.0;
    double corrupt = 0.0;
    double late = 0.0;
    int delayMs = 0;
    int lateByMs = 1000;
    uint32_t seed = 0;
    bool seedGiven = false;
    unsigned long requests = 0;       // 0: until killed
    bool wireTime = false;
    std::string state;                // state file: loaded at start, saved at exit
    // The bus: one meter per --meter, or the one the options above describe.
    std::vector<MeterSpec> meters;
};

using UsageError = tools::UsageError;

// False when --help was printed. Throws UsageError with a one-line reason.
bool ParseSimOptions(int argc, char** argv, SimOptions& options);

} // namespace sim
