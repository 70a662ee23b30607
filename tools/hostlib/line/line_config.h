// One line a front-end polls, as its options or its configuration describe
// it, and the transport that serves it: a serial port (Modbus RTU), RTU
// frames over TCP through a transparent serial server, or a Modbus TCP
// gateway. The probe and the collector both open their lines here.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "host_port.h"
#include "line_timing.h"
#include "modbus_transport.h"
#include "transport.h"

namespace hostlib {

enum class LineKind { Rtu, RtuOverTcp, ModbusTcp };

struct LineConfig {
    LineKind kind = LineKind::Rtu;
    std::string port;            // Rtu: the serial device
    tools::HostPort address;     // RtuOverTcp, ModbusTcp
    tools::LineSettings line;    // Rtu, RtuOverTcp: the line's timing
    int slave = 1;               // the transport's own address (RTU) or unit id (TCP)
    bool rs485 = false;          // Rtu: the kernel's RS-485 mode
    int timeoutMs = kDefaultTimeoutMs;
    int guardMs = -1;            // -1: kDefaultGuardMs
    int quarantineMs = kDefaultQuarantineMs; // Rtu, RtuOverTcp (rtu_transport.h)
    LineEventNote onEvent;       // Rtu, RtuOverTcp: may be empty
    bool awaitLate = false;      // Rtu, RtuOverTcp: one slave on the line (rtu_transport.h)
    bool connectNow = true;      // TCP: connect at once (SetupError if not), or at the first request
};

// `stop` ends any wait of the transport. Throws SetupError with a one-line
// reason (a port that cannot be opened, a name that does not resolve).
std::unique_ptr<Transport> OpenLine(const LineConfig& config, const std::atomic<bool>& stop);

} // namespace hostlib
