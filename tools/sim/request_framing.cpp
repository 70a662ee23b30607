/*
 * Cuts a stream of received bytes into Modbus requests. RtuRequestFramer gathers bytes in
 * pending_, Scan moves each good frame to ready_ and drops what cannot be one, and Next hands out
 * the oldest. Silence is measured from last_ with the times the caller passes in, so Feed and Next
 * need times from the same clock that do not run backwards. MbapRequestFramer instead finds the
 * end of each request from its header and stops for good at a bad one.
 */
#include "request_framing.h"

#include "adu_framing.h"

namespace sim {

namespace {

using tools::kRtuMaxFrame;
using tools::kRtuMinFrame;
constexpr uint8_t kMaxAddress = 247; // 248-255 are reserved

// How long a request of each function is: a fixed size, or a byte count at
// `countAt` plus `extra` bytes of header and CRC.
struct LengthRule {
    uint8_t function;
    std::size_t fixed;   // 0: counted
    std::size_t countAt;
    std::size_t extra;
};

// For 0x10 with 4 data bytes, head[6] is 4 and the frame is 9 + 4 = 13 bytes: address, function,
// start and count (2 each), byte count, data and CRC.
const LengthRule kLengthRules[] = {
    {0x01, 8, 0, 0},  {0x02, 8, 0, 0},  {0x03, 8, 0, 0},  {0x04, 8, 0, 0},
    {0x05, 8, 0, 0},  {0x06, 8, 0, 0},  {0x07, 4, 0, 0},  {0x08, 8, 0, 0},
    {0x0B, 4, 0, 0},  {0x0C, 4, 0, 0},  {0x0F, 0, 6, 9},  {0x10, 0, 6, 9},
    {0x11, 4, 0, 0},  {0x14, 0, 2, 5},  {0x15, 0, 2, 5},  {0x16, 10, 0, 0},
    {0x17, 0, 10, 13}, {0x18, 6, 0, 0},
};

bool CanStart(const uint8_t* p, std::size_t have)
{
    // With a single byte only the address can be judged. A function code with the high bit set
    // marks an exception reply, so it cannot begin a request.
    return p[0] <= kMaxAddress && (have < 2 || (p[1] != 0 && (p[1] & 0x80) == 0));
}

} // namespace

std::optional<std::size_t> RtuRequestLength(const uint8_t* head, std::size_t available)
{
    if (available < 2) {
        return 0;
    }
    for (const auto& rule : kLengthRules) {
        if (rule.function != head[1]) {
            continue;
        }
        if (rule.fixed != 0) {
            return rule.fixed;
        }
        if (available <= rule.countAt) {
            return 0;
        }
        return rule.extra + head[rule.countAt];
    }
    return std::nullopt;
}

RtuRequestFramer::RtuRequestFramer(Clock::duration silence) : silence_(silence) {}

void RtuRequestFramer::Feed(const uint8_t* data, std::size_t length, Clock::time_point now)
{
    // The gap is judged before the new bytes are added; otherwise they would be joined to the
    // remains of a frame that ended before the silence.
    if (!pending_.empty() && now - last_ >= silence_) {
        Scan(true);
    }
    pending_.insert(pending_.end(), data, data + length);
    last_ = now;
    Scan(false);
}

std::optional<RtuRequestFramer::Frame> RtuRequestFramer::Next(Clock::time_point now)
{
    // Without this, a frame that only silence can end would wait in pending_ until more bytes
    // arrived.
    if (!pending_.empty() && now - last_ >= silence_) {
        Scan(true);
    }
    if (ready_.empty()) {
        return std::nullopt;
    }
    Frame f = std::move(ready_.front());
    ready_.pop_front();
    return f;
}

std::optional<RtuRequestFramer::Clock::time_point> RtuRequestFramer::SilenceDue() const
{
    if (pending_.empty()) {
        return std::nullopt;
    }
    return last_ + silence_;
}

void RtuRequestFramer::Discard(std::size_t n)
{
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    discarded_ += n;
}

// Each pass removes at least one byte or returns, so the loop ends. A silent scan never waits: it
// leaves pending_ empty, and SilenceDue then has nothing to report. A non-silent one may leave an
// incomplete start behind for later bytes.
void RtuRequestFramer::Scan(bool silent)
{
    while (!pending_.empty()) {
        const uint8_t* p = pending_.data();
        const std::size_t have = pending_.size();
        // A frame starts with a usable address and a request's function code.
        if (!CanStart(p, have)) {
            Discard(1);
            continue;
        }
        const auto length = RtuRequestLength(p, have);
        if (!length) {
            // No length rule: the frame is whatever came before the silence.
            if (have > kRtuMaxFrame) {
                Discard(1);
                continue;
            }
            if (!silent) {
                if (SkipToGoodFrame()) {
                    continue;
                }
                return;
            }
            if (have >= kRtuMinFrame && tools::RtuCrcHolds(p, have)) {
                // Silence has ended the frame, so all the pending bytes together are taken as one.
                ready_.emplace_back(pending_.begin(), pending_.end());
                pending_.clear();
                return;
            }
            Discard(1);
            continue;
        }
        // A byte count can promise more than a frame may hold, for example 9 + 255 = 264 bytes for
        // 0x10; such a start is dropped at once instead of waited for.
        if (*length > kRtuMaxFrame) {
            Discard(1);
            continue;
        }
        if (*length == 0 || have < *length) {
            if (!silent) {
                if (SkipToGoodFrame()) {
                    continue;
                }
                return; // wait for the rest
            }
            // Only one byte goes, not the whole remainder, because a good frame may begin further
            // in.
            Discard(1);
            continue;
        }
        if (!tools::RtuCrcHolds(p, *length)) {
            Discard(1);
            continue;
        }
        ready_.emplace_back(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*length));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*length));
    }
}

std::size_t RtuRequestFramer::CompleteFrameAt(std::size_t at) const
{
    const uint8_t* p = pending_.data() + at;
    const std::size_t have = pending_.size() - at;
    // Stricter than Scan: a function without a length rule does not count here, since its end
    // cannot be told from the bytes alone.
    if (have < kRtuMinFrame || !CanStart(p, have)) {
        return 0;
    }
    const auto length = RtuRequestLength(p, have);
    if (!length || *length == 0 || *length > have || *length > kRtuMaxFrame || !tools::RtuCrcHolds(p, *length)) {
        return 0;
    }
    return *length;
}

bool RtuRequestFramer::SkipToGoodFrame()
{
    // The bytes at the start cannot complete yet. If a whole good frame
    // already follows them, they were noise or the rest of a damaged frame:
    // the master has moved on, and so does the receiver.
    for (std::size_t at = 1; at + kRtuMinFrame <= pending_.size(); ++at) {
        if (CompleteFrameAt(at) != 0) {
            Discard(at);
            return true;
        }
    }
    return false;
}

void MbapRequestFramer::Feed(const uint8_t* data, std::size_t length)
{
    // Once the stream is broken, further bytes are ignored, so pending_ does not grow.
    if (!broken_) {
        pending_.insert(pending_.end(), data, data + length);
    }
}

std::optional<MbapRequest> MbapRequestFramer::Next()
{
    if (broken_ || pending_.size() < tools::kMbapHeaderLength) {
        return std::nullopt;
    }
    const auto header = tools::ParseMbapHeader(pending_.data());
    if (!header) {
        broken_ = true;
        pending_.clear();
        return std::nullopt;
    }
    // The length counts the unit id and the PDU.
    const std::size_t whole = tools::kMbapHeaderLength - 1 + header->length;
    // The unit id is both the last header byte and part of the length, hence the 1 taken off. A
    // length of 6 means 6 + 6 = 12 bytes in all, 5 of them PDU.
    if (pending_.size() < whole) {
        return std::nullopt;
    }
    MbapRequest r;
    r.transaction = header->transaction;
    r.unit = header->unit;
    r.pdu.assign(pending_.begin() + tools::kMbapHeaderLength, pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    // Bytes after this request stay pending. One Feed can bring several requests, so Next must be
    // called until it returns nothing.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    return r;
}

} // namespace sim
