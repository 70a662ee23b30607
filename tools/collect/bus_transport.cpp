/*
 * Translates a bus's configuration into line settings and opens the transport from them. A setup
 * error on the way is thrown again with the bus's name in front, so the message tells which bus it
 * concerns.
 */
#include "bus_transport.h"

#include "line_config.h"
#include "setup_error.h"

namespace collect {

std::unique_ptr<hostlib::Transport> OpenBusTransport(const BusConfig& bus, const std::atomic<bool>& stop,
                                                     hostlib::LineEventNote onEvent)
{
    hostlib::LineConfig line;
    switch (bus.kind) {
    case BusKind::Rtu:
        line.kind = hostlib::LineKind::Rtu;
        break;
    case BusKind::RtuOverTcp:
        line.kind = hostlib::LineKind::RtuOverTcp;
        break;
    case BusKind::Tcp:
        line.kind = hostlib::LineKind::ModbusTcp;
        break;
    }
    try {
        if (bus.kind != BusKind::Rtu) {
            // Both TCP kinds need an address. This throw is caught below as well, so for a bus
            // named b1 the message becomes "bus b1: no address".
            if (!bus.address) {
                throw hostlib::SetupError("no address");
            }
            line.address = *bus.address;
        }
        line.port = bus.port;
        line.line = bus.lineSettings;
        line.rs485 = bus.rs485;
        line.timeoutMs = bus.timeoutMs;
        line.guardMs = bus.guardMs;
        line.quarantineMs = bus.quarantineMs;
        line.connectNow = false;
        line.onEvent = std::move(onEvent);
        return hostlib::OpenLine(line, stop);
    } catch (const hostlib::SetupError& e) {
        throw hostlib::SetupError("bus " + bus.name + ": " + e.what());
    }
}

} // namespace collect
