// Modbus TCP (MBAP header, no CRC) over a TCP link to a gateway. Each request
// gets the next transaction id and one deadline for its whole reply; frames
// that carry another transaction id (late replies to earlier requests) are
// skipped, never taken for the answer. Bytes are only ever consumed as whole
// frames; a header that cannot be one, or a reply cut short at the deadline,
// puts the stream out of step, and the connection is made anew.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "byte_link.h"
#include "transport.h"

namespace hostlib {

class MbapTransport : public Transport {
public:
    // `unit`: the unit id of requests with slave -1.
    MbapTransport(std::unique_ptr<ByteLink> link, int unit, int timeoutMs);

    // Not thread-safe: one request at a time, from one thread.
    Reply Execute(const Request& request) override;

private:
    enum class Intake { Ok, Closed, OutOfStep };
    using Clock = std::chrono::steady_clock;

    // Takes in what has arrived without waiting.
    Intake TakeIn(std::string& why);
    // The next whole frame from the received bytes, if there is one.
    Intake NextFrame(std::vector<uint8_t>& frame, std::string& why);
    Reply Restart(Outcome outcome, const std::string& why);

    std::unique_ptr<ByteLink> link_;
    int unit_;
    int timeoutMs_;
    uint16_t transaction_ = 0;
    std::vector<uint8_t> received_;
};

} // namespace hostlib
