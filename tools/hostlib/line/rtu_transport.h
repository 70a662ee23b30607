// Modbus RTU framing over a byte link (a serial port or a TCP connection to a
// transparent serial server): the one place where RTU requests are sent and
// their replies taken.
//
// Before each request the line must have been silent for 3.5 characters; after
// a fault (no reply in time, a bad CRC, a reply that does not answer the
// request, any byte where none was due, a stopped wait) it must have been
// silent for the guard time instead, and whatever arrives meanwhile is
// discarded and restarts the guard (a line that does not fall silent within
// timeout + 2 x guard, at least 1 s, fails the request). RTU has no
// transaction id, so this is
// what keeps a late reply from passing for the answer to a later request: a
// reply that begins within timeout + guard after its request was sent is
// never taken for another request's answer.
//
// Each request has one deadline for its whole reply (timeoutMs from the
// moment it was sent). A reply is checked against its request: CRC, slave
// address, function, byte count (2 x count), the echoed register of a write.
#pragma once

#include <chrono>
#include <memory>

#include "byte_link.h"
#include "line_timing.h"
#include "transport.h"

namespace hostlib {

struct RtuFraming {
    tools::LineSettings line; // the serial line's timing (for RTU over TCP: the converter's line)
    int slave = 1;            // requests with slave -1 go here
    int timeoutMs = 500;
    int guardMs = 2000;
};

class RtuTransport : public Transport {
public:
    RtuTransport(std::unique_ptr<ByteLink> link, const RtuFraming& framing);

    // Not thread-safe: one request at a time, from one thread.
    Reply Execute(const Request& request) override;

private:
    enum class Settled { Ok, Closed, Stopped, Noisy };
    using Clock = std::chrono::steady_clock;

    // Keeps the silence (or the guard after a fault) before a request.
    Settled Settle(std::string& why);
    Reply Exchange(const Request& request, uint8_t slave, const std::vector<uint8_t>& frame);
    // A fault: the guard starts now.
    Reply Fault(Outcome outcome, std::string detail);
    Reply Lost(const std::string& why);

    std::unique_ptr<ByteLink> link_;
    RtuFraming framing_;
    Clock::duration silence_;
    Clock::duration guard_;
    Clock::duration timeout_;
    Clock::time_point lastActivity_;
    bool guarding_ = false;
};

} // namespace hostlib
