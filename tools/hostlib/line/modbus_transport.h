// The line transports a front-end opens: Modbus RTU on a serial port, RTU
// frames over TCP through a transparent serial server, and Modbus TCP to a
// gateway. Each takes its settings whole; requests with slave -1 go to the
// settings' slave (unit id).
//
// Every transport gives each request one deadline for its whole reply
// (timeoutMs from the moment it was sent) and ends any wait within about
// 0.1 s once `stop` is set (Outcome::Failed, "interrupted"). The RTU
// transports keep the 3.5-character silence of the line before each request
// and the guard time after a fault (rtu_transport.h). A TCP connection that
// is refused or dropped fails the request under way (Outcome::Failed) and is
// made again, with back-off (tcp_link.h).
//
// A transport serves one thread at a time; a bus shared by several meters
// shares one transport and sets Request::slave.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "line_event.h"
#include "line_timing.h"
#include "tcp_link.h"
#include "transport.h"

namespace hostlib {

constexpr int kDefaultTimeoutMs = 500;
// A reply that begins within timeout + guard after its request is never
// taken for another request's answer; 2 s covers meters and converters that
// answer up to 2.5 s late at the default timeout.
constexpr int kDefaultGuardMs = 2000;
// A slave that may still send a late reply gets no request whose reply would
// look the same for this long past the timeout: no reply late by up to this
// is taken for another request's answer.
constexpr int kDefaultQuarantineMs = 30000;

struct RtuSettings {
    std::string port;
    tools::LineSettings line;
    int slave = 1;
    bool rs485 = false; // the kernel's RS-485 mode (a warning where the port has none)
    int timeoutMs = kDefaultTimeoutMs;
    int guardMs = kDefaultGuardMs;
    int quarantineMs = kDefaultQuarantineMs;
    const std::atomic<bool>* stop = nullptr;
    LineEventNote onEvent; // the port lost and back, two devices at one address
    bool awaitLate = false; // rtu_transport.h
};

struct RtuOverTcpSettings {
    TcpEndpoint endpoint;
    tools::LineSettings line; // the converter's serial line: its silence between frames
    int slave = 1;
    int timeoutMs = kDefaultTimeoutMs;
    int guardMs = kDefaultGuardMs;
    int quarantineMs = kDefaultQuarantineMs;
    const std::atomic<bool>* stop = nullptr;
    LineEventNote onEvent; // two devices at one address
    bool awaitLate = false; // rtu_transport.h
};

struct ModbusTcpSettings {
    TcpEndpoint endpoint;
    int unit = 1;
    int timeoutMs = kDefaultTimeoutMs;
    const std::atomic<bool>* stop = nullptr;
};

// Throw SetupError with a one-line reason when the port cannot be opened,
// or (with endpoint.connectNow) when the name does not resolve or the first
// connect fails.
std::unique_ptr<Transport> OpenRtu(const RtuSettings& settings);
std::unique_ptr<Transport> OpenRtuOverTcp(const RtuOverTcpSettings& settings);
std::unique_ptr<Transport> OpenModbusTcp(const ModbusTcpSettings& settings);

} // namespace hostlib
