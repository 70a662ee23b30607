#include "rtu_transport.h"

#include <algorithm>
#include <cstdio>

#include "adu_framing.h"
#include "request_pdu.h"

namespace hostlib {

namespace {

constexpr std::size_t kReadChunk = 512;

std::string Hex2(int v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
    return b;
}

} // namespace

RtuTransport::RtuTransport(std::unique_ptr<ByteLink> link, const RtuFraming& framing)
    : link_(std::move(link)), framing_(framing), silence_(tools::InterFrameSilence(framing.line)),
      guard_(std::chrono::milliseconds(framing.guardMs > 0 ? framing.guardMs : 0)),
      timeout_(std::chrono::milliseconds(framing.timeoutMs)), lastActivity_(Clock::now())
{
}

Reply RtuTransport::Fault(Outcome outcome, std::string detail)
{
    guarding_ = true;
    lastActivity_ = Clock::now();
    return Reply{outcome, {}, std::move(detail)};
}

Reply RtuTransport::Lost(const std::string& why)
{
    link_->Drop(why);
    return Fault(Outcome::Failed, link_->Name() + ": " + why);
}

RtuTransport::Settled RtuTransport::Settle(std::string& why)
{
    uint8_t buffer[kReadChunk];
    // A line that never falls silent (noise, another master) fails the
    // request instead of holding it for ever.
    const auto start = Clock::now();
    const auto limit = std::max<Clock::duration>(timeout_ + 2 * guard_, std::chrono::seconds(1));
    unsigned long discarded = 0;
    while (true) {
        if (Clock::now() - start > limit) {
            why = "the line is not quiet (" + std::to_string(discarded) + " bytes in " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) +
                  " ms)";
            return Settled::Noisy;
        }
        const auto due = lastActivity_ + (guarding_ ? guard_ : silence_);
        switch (link_->WaitReadable(due)) {
        case ByteLink::Wait::Stopped:
            return Settled::Stopped;
        case ByteLink::Wait::Closed:
            why = "closed by the other end";
            return Settled::Closed;
        case ByteLink::Wait::Readable: {
            const long n = link_->ReadAvailable(buffer, sizeof buffer, why);
            if (n < 0) {
                return Settled::Closed;
            }
            if (n > 0) {
                // Bytes no request is waiting for: they are thrown away, and
                // the line must be quiet for the whole guard time after them.
                guarding_ = true;
                lastActivity_ = Clock::now();
                discarded += static_cast<unsigned long>(n);
            }
            break;
        }
        case ByteLink::Wait::Quiet:
            if (Clock::now() >= due) {
                guarding_ = false;
                return Settled::Ok;
            }
            break;
        }
    }
}

Reply RtuTransport::Execute(const Request& request)
{
    const int slave = request.slave < 0 ? framing_.slave : request.slave;
    if (slave < 1 || slave > 247) {
        return Reply{Outcome::Failed, {}, "invalid slave address " + std::to_string(slave)};
    }
    const auto pdu = EncodeRequestPdu(request);
    if (!pdu) {
        return Reply{Outcome::Failed, {}, "invalid request"};
    }
    // A connection found closed before the request is sent is opened again
    // once; one lost after it was sent abandons the request.
    for (int attempt = 0;; ++attempt) {
        bool fresh = false;
        std::string why;
        if (!link_->Ready(fresh, why)) {
            return Reply{Outcome::Failed, {}, why};
        }
        if (fresh) {
            // Bytes a converter kept from before this connection are no reply.
            guarding_ = true;
            lastActivity_ = Clock::now();
        }
        const Settled settled = Settle(why);
        if (settled == Settled::Ok) {
            break;
        }
        if (settled == Settled::Stopped) {
            return Reply{Outcome::Failed, {}, "interrupted"};
        }
        if (settled == Settled::Noisy) {
            return Reply{Outcome::Failed, {}, why};
        }
        if (attempt > 0) {
            return Lost(why);
        }
        link_->Drop(why);
    }
    return Exchange(request, static_cast<uint8_t>(slave), tools::FrameRtu(static_cast<uint8_t>(slave), *pdu));
}

Reply RtuTransport::Exchange(const Request& request, uint8_t slave, const std::vector<uint8_t>& frame)
{
    std::string why;
    const auto sendStart = Clock::now();
    if (!link_->WriteAll(frame.data(), frame.size(), sendStart + timeout_, why)) {
        if (why == "interrupted") {
            return Fault(Outcome::Failed, why);
        }
        return Lost(why);
    }
    lastActivity_ = Clock::now();
    const auto deadline = lastActivity_ + timeout_;
    std::vector<uint8_t> reply;
    reply.reserve(tools::kRtuMaxFrame);
    uint8_t buffer[kReadChunk];
    while (true) {
        switch (link_->WaitReadable(deadline)) {
        case ByteLink::Wait::Stopped:
            return Fault(Outcome::Failed, "interrupted");
        case ByteLink::Wait::Closed:
            return Lost("closed by the other end");
        case ByteLink::Wait::Quiet: {
            const std::string ms = std::to_string(framing_.timeoutMs);
            if (reply.empty()) {
                return Fault(Outcome::Timeout, "no reply within " + ms + " ms");
            }
            const auto want = tools::RtuReplyLength(reply.data(), reply.size());
            return Fault(Outcome::Timeout, "reply incomplete after " + ms + " ms (" + std::to_string(reply.size()) +
                                               (want && *want > 0 ? " of " + std::to_string(*want) : "") +
                                               " bytes)");
        }
        case ByteLink::Wait::Readable:
            break;
        }
        const long n = link_->ReadAvailable(buffer, sizeof buffer, why);
        if (n < 0) {
            return Lost(why);
        }
        lastActivity_ = Clock::now();
        reply.insert(reply.end(), buffer, buffer + n);
        const auto want = tools::RtuReplyLength(reply.data(), reply.size());
        if (!want) {
            return Fault(Outcome::BadFrame, "unreadable reply (address " + std::to_string(reply[0]) + ", function " +
                                                Hex2(reply[1]) + ")");
        }
        if (*want == 0 || reply.size() < *want) {
            continue;
        }
        if (reply.size() > *want) {
            return Fault(Outcome::BadFrame, std::to_string(reply.size() - *want) + " bytes after a reply of " +
                                                std::to_string(*want));
        }
        if (!tools::RtuCrcHolds(reply.data(), reply.size())) {
            return Fault(Outcome::BadFrame, "bad CRC");
        }
        if (reply[0] != slave) {
            return Fault(Outcome::BadFrame, "reply from slave " + std::to_string(reply[0]) + ", not from slave " +
                                                std::to_string(slave));
        }
        Reply r = DecodeReplyPdu(request, reply.data() + 1, reply.size() - 3);
        if (r.outcome == Outcome::BadFrame) {
            // A whole frame that answers another request: maybe a late one,
            // with the awaited reply still to come.
            return Fault(r.outcome, std::move(r.detail));
        }
        // A reply or an exception from the slave asked: the exchange is over.
        link_->Succeeded();
        return r;
    }
}

} // namespace hostlib
