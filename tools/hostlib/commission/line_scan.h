// Finding the meters on a line: each slave address of a range asked at each
// of a list of line settings, a meter confirmed by its comm-address (507)
// and line-code (550) registers, and its energy reading taken.
//
// On a serial port the port is opened again at each line setting. Through a
// serial server (RTU over TCP) or a Modbus TCP gateway the line settings are
// the server's, not the probe's to change: the range is asked once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "line_config.h"
#include "line_timing.h"

namespace hostlib {

// The reply deadline while scanning: a meter answers a one-register read at
// 9600 baud within about 30 ms; 247 silent addresses take about 31 s.
constexpr int kScanTimeoutMs = 120;
// The quiet time after a garbled reply while scanning.
constexpr int kScanGuardMs = 300;

struct ScanPlan {
    LineConfig line;                      // kind, port or address, rs485; slave, timeout, guard unused
    int first = 1;
    int last = 247;
    std::vector<tools::LineSettings> lines; // serial: tried in order; empty: line.line alone
    int timeoutMs = kScanTimeoutMs;
    int guardMs = kScanGuardMs;
};

struct FoundMeter {
    int address = 0;             // asked
    tools::LineSettings line;    // the settings it answered at (the server's, through TCP)
    uint16_t commAddress = 0;    // register 507
    uint16_t lineCode = 0;       // register 550
    std::optional<int32_t> energy; // registers 0-1 (combined active energy, 0.01 kWh); nothing if refused
};

// Addresses that answered with garbage (bad CRC, no answer to the request)
// at a line setting: a meter may be there at other settings.
struct GarbledAddress {
    int address = 0;
    tools::LineSettings line;
    std::string detail;
};

struct ScanResult {
    std::vector<FoundMeter> meters;
    std::vector<GarbledAddress> garbled;
    bool interrupted = false;
};

struct ScanProgress {
    const tools::LineSettings* line; // nullptr through TCP
    int address;
    std::size_t found;
};

// Asks every address of the plan. `progress` (may be empty) is called before
// each address. Ends at once, with what was found, once `stop` is set.
// Throws SetupError when the line cannot be opened.
ScanResult ScanLine(const ScanPlan& plan, const std::atomic<bool>& stop,
                    const std::function<void(const ScanProgress&)>& progress = {});

// Whether the plan's line settings can be changed by the scan (a serial port).
bool ScansLineSettings(LineKind kind);

} // namespace hostlib
