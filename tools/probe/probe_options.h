// The probe's command line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_port.h"
#include "line_timing.h"
#include "modbus_transport.h"
#include "usage_error.h"
#include "round_driver.h"

namespace probe {

using hostlib::WriteCommand;

struct ProbeOptions {
    std::string plugin;        // empty: the one beside the executable
    unsigned int dataId = 1;
    std::string settings;      // empty: an empty settings object
    std::string port;          // Modbus RTU on this device, or
    std::optional<tools::HostPort> tcp; // Modbus TCP to this address, or
    std::optional<tools::HostPort> rtuTcp; // RTU frames over TCP to this address, or none: the simulated meter
    tools::LineSettings line;
    int slave = 1;
    bool rs485 = false;
    bool poll = true;          // run rounds (after the writes, if any)
    unsigned long rounds = 0;  // 0: until interrupted
    double interval = 1.0;     // seconds between round starts
    int timeoutMs = 500;
    int guardMs = -1;          // -1: the transport's default
    double quarantineS = hostlib::kDefaultQuarantineMs / 1000.0;
    bool json = false;
    std::vector<WriteCommand> writes;
    std::string history;
    bool verbose = false;      // the loaded plug-in file, the plug-in's lines (stamped), every check event
    bool quiet = false;        // only the summary and errors
    bool raw = false;          // the register words in the table
    bool listSignals = false;  // print the signal list and exit
    std::string checkSettings; // check this settings file (and the ./ini/ file) and exit
};

using UsageError = tools::UsageError;

// "ADDR=VALUE" (command 206) or "ADDR=V1,V2,..." (command 210). Throws UsageError.
WriteCommand ParseWriteCommand(const std::string& text);

// False when --help was printed. Throws UsageError with a one-line reason.
// Defaults that depend on other options: --rounds is 3 on the simulated
// meter and 0 on a port, TCP or RTU over TCP; with --write and no --rounds the probe
// only writes.
bool ParseProbeOptions(int argc, char** argv, ProbeOptions& options);

} // namespace probe
