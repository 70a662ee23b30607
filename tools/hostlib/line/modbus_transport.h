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

#include "rtu_framing.h"
#include "tcp_link.h"
#include "transport.h"

namespace hostlib {

// A serial port: the port and its kernel mode, and the RTU framing on it.
struct RtuSettings {
    std::string port;
    bool rs485 = false; // the kernel's RS-485 mode (a warning where the port has none)
    const std::atomic<bool>* stop = nullptr;
    RtuFraming framing; // its onEvent also hears of the port lost and back
};

// RTU frames over TCP through a transparent serial server; framing.line is
// the converter's serial line (its silence between frames).
struct RtuOverTcpSettings {
    TcpEndpoint endpoint;
    const std::atomic<bool>* stop = nullptr;
    RtuFraming framing;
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
