/*
 * Builds the transport for a configured line by packing the fields its kind uses into that kind's
 * settings. The stop flag is handed on as a pointer, so it has to outlive the transport.
 */
#include "line_config.h"

#include "setup_error.h"

namespace hostlib {

std::unique_ptr<Transport> OpenLine(const LineConfig& c, const std::atomic<bool>& stop)
{
    TcpEndpoint endpoint;
    endpoint.address = c.address;
    endpoint.connectNow = c.connectNow;
    // A serial port and RTU over TCP frame alike.
    const RtuFraming framing{c.line,         c.slave,     c.timeoutMs, c.guardMs < 0 ? kDefaultGuardMs : c.guardMs,
                             c.quarantineMs, c.onEvent, c.awaitLate};
    switch (c.kind) {
    case LineKind::Rtu:
        return OpenRtu(RtuSettings{c.port, c.rs485, &stop, framing});
    case LineKind::RtuOverTcp:
        return OpenRtuOverTcp(RtuOverTcpSettings{endpoint, &stop, framing});
    case LineKind::ModbusTcp:
        return OpenModbusTcp(ModbusTcpSettings{endpoint, c.slave, c.timeoutMs, &stop});
    }
    // Reached only with a value outside the enumerators, since each case returns.
    throw SetupError("unknown kind of line");
}

} // namespace hostlib
