/*
 * Builds each transport by handing a framing layer sole ownership of the link it talks through.
 * RTU framing takes a serial or a TCP link, MBAP framing a TCP link from the same helper.
 */
#include "modbus_transport.h"

#include "mbap_transport.h"
#include "rtu_transport.h"
#include "serial_link.h"

namespace hostlib {

namespace {

std::unique_ptr<TcpLink> Connected(const TcpEndpoint& endpoint, const std::atomic<bool>* stop)
{
    auto link = std::make_unique<TcpLink>(endpoint, stop);
    // Otherwise connecting is left to the Ready call with which a request begins.
    if (endpoint.connectNow) {
        link->ConnectOrThrow();
    }
    return link;
}

} // namespace

std::unique_ptr<Transport> OpenRtu(const RtuSettings& s)
{
    return std::make_unique<RtuTransport>(
        std::make_unique<SerialLink>(s.port, s.framing.line, s.rs485, s.stop, s.framing.onEvent), s.framing);
}

std::unique_ptr<Transport> OpenRtuOverTcp(const RtuOverTcpSettings& s)
{
    return std::make_unique<RtuTransport>(Connected(s.endpoint, s.stop), s.framing);
}

std::unique_ptr<Transport> OpenModbusTcp(const ModbusTcpSettings& s)
{
    return std::make_unique<MbapTransport>(Connected(s.endpoint, s.stop), s.unit, s.timeoutMs);
}

} // namespace hostlib
