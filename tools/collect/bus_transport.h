// The transport of a bus as its configuration describes it: a serial port
// (Modbus RTU), a Modbus TCP gateway, or RTU frames over TCP through a
// transparent serial server. One transport per bus, shared by its meters;
// each request names its meter's slave address.
//
// A TCP bus does not connect at start: a gateway that is down fails the
// rounds (its meters go offline) and is connected again with back-off, so
// one unreachable gateway does not keep the other buses from starting.
#pragma once

#include <atomic>
#include <memory>

#include "collector_config.h"
#include "line_event.h"
#include "transport.h"

namespace collect {

// `stop` ends any wait of the transport. Throws hostlib::SetupError with a
// one-line reason naming the bus (a serial port that cannot be opened).
// `onEvent` hears of the line's events (a serial port lost and back, two
// devices at one address); it may be empty.
std::unique_ptr<hostlib::Transport> OpenBusTransport(const BusConfig& bus, const std::atomic<bool>& stop,
                                                     hostlib::LineEventNote onEvent);

} // namespace collect
