// Requests as a slave finds them in the bytes it receives.
//
// RTU (a serial line, or raw RTU frames over TCP): a frame is the slave
// address, the PDU and the CRC-16. Its length follows from the function code
// (03, 04, 06: 8 bytes; 16: 9 plus the byte count; see the table in the
// source); a function without a length rule ends at the next silence. A
// candidate that fails its CRC or cannot be a request loses its first byte
// and the search goes on from the next one; bytes that cannot complete are
// given up the same way when the line falls silent, or at once when a whole
// good frame follows them. So the receiver finds the next good frame after
// noise, a damaged or a partial frame.
//
// Modbus TCP: the MBAP header (transaction id, protocol 0, length, unit id)
// and the PDU. A header that cannot be one makes the stream unusable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace sim {

class RtuRequestFramer {
public:
    using Clock = std::chrono::steady_clock;
    using Frame = std::vector<uint8_t>; // address, PDU, CRC

    // Bytes pending longer than `silence` without a new byte are complete or
    // given up.
    explicit RtuRequestFramer(Clock::duration silence);

    // Bytes received at `now`.
    void Feed(const uint8_t* data, std::size_t length, Clock::time_point now);
    // The next good frame, if there is one by `now`.
    std::optional<Frame> Next(Clock::time_point now);
    // When the pending bytes, if any, turn into a silence to act on.
    std::optional<Clock::time_point> SilenceDue() const;

    // Bytes thrown away so far (noise, damaged and partial frames).
    unsigned long Discarded() const { return discarded_; }

private:
    void Scan(bool silent);
    void Discard(std::size_t n);
    // The length of a complete good frame at `at` in the pending bytes, or 0.
    std::size_t CompleteFrameAt(std::size_t at) const;
    // Discards up to a complete good frame that follows; false if none does.
    bool SkipToGoodFrame();

    Clock::duration silence_;
    std::vector<uint8_t> pending_;
    Clock::time_point last_{};
    std::deque<Frame> ready_;
    unsigned long discarded_ = 0;
};

// The length of the RTU request frame that starts with `head` (address and
// function code at least): 0 while more bytes are needed to tell, nothing
// for a function without a length rule.
std::optional<std::size_t> RtuRequestLength(const uint8_t* head, std::size_t available);

struct MbapRequest {
    uint16_t transaction = 0;
    uint8_t unit = 0;
    std::vector<uint8_t> pdu;
};

class MbapRequestFramer {
public:
    void Feed(const uint8_t* data, std::size_t length);
    // The next complete request; nothing while incomplete or once broken.
    std::optional<MbapRequest> Next();
    // A header with a protocol id other than 0 or an impossible length was
    // received: nothing after it can be framed.
    bool Broken() const { return broken_; }

private:
    std::vector<uint8_t> pending_;
    bool broken_ = false;
};

} // namespace sim
