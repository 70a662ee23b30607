// How a line frames Modbus RTU: the serial line's timing, the slave asked
// by default, the reply deadline, the guard after a fault and the quarantine
// of a slave that may still send a late reply. A serial port and RTU frames
// over TCP take the same settings (modbus_transport.h).
#pragma once

#include "line_event.h"
#include "line_timing.h"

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
// A round's result is held until the line has been watched this long past
// its last reply: a second device at the same address that answers within
// it spoils the round. Its replies came 9-40 ms after the first device's.
constexpr int kDefaultSecondReplyMs = 40;

struct RtuFraming {
    tools::LineSettings line; // the serial line's timing (for RTU over TCP: the converter's line)
    int slave = 1;            // requests with slave -1 go here
    int timeoutMs = kDefaultTimeoutMs;
    int guardMs = kDefaultGuardMs;
    // How long past its timeout a reply is still awaited: until then its
    // slave gets no other request whose reply would look the same. 0: none
    // (only the guard keeps late replies out).
    int quarantineMs = kDefaultQuarantineMs;
    // The port lost and back, two devices at one address; may be empty.
    LineEventNote onEvent;
    // A line with one slave, where nothing else could be asked: the guard is
    // kept after a timeout too, and a request held back for a late reply
    // first waits up to the guard time for it.
    bool awaitLate = false;
    // The window past a round's last reply watched for a second device.
    int secondReplyMs = kDefaultSecondReplyMs;
};

} // namespace hostlib
