#include "bus_transport.h"

#include "modbus_transport.h"
#include "setup_error.h"

namespace collect {

namespace {

hostlib::TcpEndpoint Endpoint(const BusConfig& bus)
{
    if (!bus.address) {
        throw hostlib::SetupError("no address");
    }
    hostlib::TcpEndpoint e;
    e.address = *bus.address;
    e.connectNow = false;
    return e;
}

} // namespace

std::unique_ptr<hostlib::Transport> OpenBusTransport(const BusConfig& bus, const std::atomic<bool>& stop)
{
    const int guard = bus.guardMs < 0 ? hostlib::kDefaultGuardMs : bus.guardMs;
    try {
        switch (bus.kind) {
        case BusKind::Rtu: {
            hostlib::RtuSettings s;
            s.port = bus.port;
            s.line = bus.lineSettings;
            s.rs485 = bus.rs485;
            s.timeoutMs = bus.timeoutMs;
            s.guardMs = guard;
            s.stop = &stop;
            return hostlib::OpenRtu(s);
        }
        case BusKind::RtuOverTcp: {
            hostlib::RtuOverTcpSettings s;
            s.endpoint = Endpoint(bus);
            s.line = bus.lineSettings;
            s.timeoutMs = bus.timeoutMs;
            s.guardMs = guard;
            s.stop = &stop;
            return hostlib::OpenRtuOverTcp(s);
        }
        case BusKind::Tcp: {
            hostlib::ModbusTcpSettings s;
            s.endpoint = Endpoint(bus);
            s.timeoutMs = bus.timeoutMs;
            s.stop = &stop;
            return hostlib::OpenModbusTcp(s);
        }
        }
        throw hostlib::SetupError("unknown bus kind");
    } catch (const hostlib::SetupError& e) {
        throw hostlib::SetupError("bus " + bus.name + ": " + e.what());
    }
}

} // namespace collect
