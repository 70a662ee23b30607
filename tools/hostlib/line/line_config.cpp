#include "line_config.h"

#include "setup_error.h"

namespace hostlib {

std::unique_ptr<Transport> OpenLine(const LineConfig& c, const std::atomic<bool>& stop)
{
    const int guard = c.guardMs < 0 ? kDefaultGuardMs : c.guardMs;
    TcpEndpoint endpoint;
    endpoint.address = c.address;
    endpoint.connectNow = c.connectNow;
    switch (c.kind) {
    case LineKind::Rtu: {
        RtuSettings s;
        s.port = c.port;
        s.line = c.line;
        s.slave = c.slave;
        s.rs485 = c.rs485;
        s.timeoutMs = c.timeoutMs;
        s.guardMs = guard;
        s.quarantineMs = c.quarantineMs;
        s.stop = &stop;
        s.onEvent = c.onEvent;
        s.awaitLate = c.awaitLate;
        return OpenRtu(s);
    }
    case LineKind::RtuOverTcp: {
        RtuOverTcpSettings s;
        s.endpoint = endpoint;
        s.line = c.line;
        s.slave = c.slave;
        s.timeoutMs = c.timeoutMs;
        s.guardMs = guard;
        s.quarantineMs = c.quarantineMs;
        s.stop = &stop;
        s.onEvent = c.onEvent;
        s.awaitLate = c.awaitLate;
        return OpenRtuOverTcp(s);
    }
    case LineKind::ModbusTcp: {
        ModbusTcpSettings s;
        s.endpoint = endpoint;
        s.unit = c.slave;
        s.timeoutMs = c.timeoutMs;
        s.stop = &stop;
        return OpenModbusTcp(s);
    }
    }
    throw SetupError("unknown kind of line");
}

} // namespace hostlib
