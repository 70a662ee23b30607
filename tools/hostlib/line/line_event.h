// What a line tells its front-end besides replies: a serial port lost and
// back again, and two devices answering at one slave address. The front-end
// logs each once and counts it (the collector in /metrics).
#pragma once

#include <functional>
#include <string>

namespace hostlib {

enum class LineEventKind { PortLost, PortBack, TwoDevices };

// "port-lost", "port-back", "two-devices": the event as /metrics labels it.
const char* LineEventName(LineEventKind kind);

struct LineEvent {
    LineEventKind kind = LineEventKind::PortLost;
    int slave = 0;     // TwoDevices: the address they share
    std::string text;  // the log line: "slave 3: two devices answer (...)"
};

using LineEventNote = std::function<void(const LineEvent&)>;

} // namespace hostlib
