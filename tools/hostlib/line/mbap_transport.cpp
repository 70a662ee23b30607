/*
 * Carries one request at a time over a byte link and finds its reply by transaction id. Execute
 * first discards whole frames left from before, writes the framed request, then alternates between
 * NextFrame, which cuts frames off the front of received_, and a wait after which TakeIn appends
 * new bytes to its end. received_ belongs to the current connection, so it is cleared wherever the
 * link is dropped.
 */
#include "mbap_transport.h"

#include "adu_framing.h"
#include "request_pdu.h"

namespace hostlib {

namespace {
constexpr std::size_t kReadChunk = 512;
// Taken in at one time at most; the rest waits in the socket.
constexpr std::size_t kMaxPending = 4096;
} // namespace

MbapTransport::MbapTransport(std::unique_ptr<ByteLink> link, int unit, int timeoutMs)
    : link_(std::move(link)), unit_(unit), timeoutMs_(timeoutMs)
{
}

// Clearing received_ together with the drop keeps half a frame of the old connection from being
// joined to the first bytes of the next one. The link is opened again by the Ready call of a later
// request.
Reply MbapTransport::Restart(Outcome outcome, const std::string& why)
{
    link_->Drop(why);
    received_.clear();
    return Reply{outcome, {}, link_->Name() + ": " + why};
}

MbapTransport::Intake MbapTransport::TakeIn(std::string& why)
{
    uint8_t buffer[kReadChunk];
    while (received_.size() < kMaxPending) {
        const long n = link_->ReadAvailable(buffer, sizeof buffer, why);
        if (n < 0) {
            return Intake::Closed;
        }
        if (n == 0) {
            return Intake::Ok;
        }
        received_.insert(received_.end(), buffer, buffer + n);
    }
    return Intake::Ok;
}

// Ok with an empty frame means that more bytes are needed; what has arrived so far stays in
// received_. Callers must therefore test the frame as well as the result.
MbapTransport::Intake MbapTransport::NextFrame(std::vector<uint8_t>& frame, std::string& why)
{
    frame.clear();
    if (received_.size() < tools::kMbapHeaderLength) {
        return Intake::Ok;
    }
    const auto header = tools::ParseMbapHeader(received_.data());
    if (!header) {
        why = "received a frame that is not Modbus TCP";
        return Intake::OutOfStep;
    }
    // The length field counts what follows it, the unit id and the PDU, so the six bytes up to its
    // end are added. A reply with two registers has a PDU of 6 bytes, length 7 and size 13.
    const std::size_t size = 6 + static_cast<std::size_t>(header->length);
    if (received_.size() < size) {
        return Intake::Ok;
    }
    frame.assign(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(size));
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(size));
    return Intake::Ok;
}

Reply MbapTransport::Execute(const Request& request)
{
    const int unit = request.slave < 0 ? unit_ : request.slave;
    // The unit id travels as one byte; without this check the cast below would turn 256 into unit
    // 0.
    if (unit < 0 || unit > 255) {
        return Reply{Outcome::Failed, {}, "invalid unit id " + std::to_string(unit)};
    }
    const auto pdu = EncodeRequestPdu(request);
    if (!pdu) {
        return Reply{Outcome::Failed, {}, "invalid request"};
    }
    std::string why;
    // Frames that arrived since the last request answer none that is still
    // open; a connection found closed is opened again once.
    for (int attempt = 0;; ++attempt) {
        bool fresh = false;
        if (!link_->Ready(fresh, why)) {
            return Reply{Outcome::Failed, {}, why};
        }
        if (fresh) {
            received_.clear();
        }
        // A deadline of now makes this a poll that finds a closed connection before the request is
        // written.
        Intake in = link_->WaitReadable(Clock::now()) == ByteLink::Wait::Closed ? Intake::Closed : TakeIn(why);
        std::vector<uint8_t> stale;
        // Drops whole frames until NextFrame yields an empty one or fails. The start of an
        // unfinished frame stays in received_, and once its rest has come the transaction id tells
        // it from the reply.
        while (in == Intake::Ok && (in = NextFrame(stale, why)) == Intake::Ok && !stale.empty()) {
        }
        if (in == Intake::Ok) {
            break;
        }
        if (in == Intake::Closed && why.empty()) {
            why = "closed by the other end";
        }
        if (attempt > 0) {
            return Restart(Outcome::Failed, why);
        }
        link_->Drop(why);
        received_.clear();
    }

    // Starts at 1 and wraps from 65535 to 0, so 0 is a possible id and otherId needs -1 for none.
    const uint16_t id = ++transaction_;
    const auto frame = tools::FrameTcp(id, static_cast<uint8_t>(unit), *pdu);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    if (!link_->WriteAll(frame.data(), frame.size(), deadline, why)) {
        if (why == "interrupted") {
            return Reply{Outcome::Failed, {}, why};
        }
        return Restart(Outcome::Failed, why);
    }
    int otherId = -1; // a frame of another transaction seen meanwhile
    std::vector<uint8_t> got;
    while (true) {
        // Buffered bytes are tried before waiting, since one intake may bring a late frame and the
        // reply together; waiting first could time out with the reply already here.
        const Intake in = NextFrame(got, why);
        if (in == Intake::OutOfStep) {
            return Restart(Outcome::BadFrame, why + "; connecting anew");
        }
        if (!got.empty()) {
            // Dereferenced without a test because NextFrame has already parsed this same header.
            const auto header = *tools::ParseMbapHeader(got.data());
            if (header.transaction != id) {
                otherId = header.transaction;
                continue;
            }
            if (header.unit != unit) {
                return Reply{Outcome::BadFrame, {},
                             "reply from unit " + std::to_string(header.unit) + ", not from unit " +
                                 std::to_string(unit)};
            }
            Reply r = DecodeReplyPdu(request, got.data() + tools::kMbapHeaderLength,
                                     got.size() - tools::kMbapHeaderLength);
            // An exception counts as success for the link too: the other end did answer.
            if (r.outcome != Outcome::BadFrame) {
                link_->Succeeded();
            }
            return r;
        }
        switch (link_->WaitReadable(deadline)) {
        case ByteLink::Wait::Stopped:
            return Reply{Outcome::Failed, {}, "interrupted"};
        case ByteLink::Wait::Closed:
            return Restart(Outcome::Failed, "closed by the other end");
        case ByteLink::Wait::Readable:
            if (TakeIn(why) == Intake::Closed) {
                return Restart(Outcome::Failed, why);
            }
            // Continues the outer loop, whereas the break under Quiet leaves only the switch and
            // reaches the timeout handling below.
            continue;
        case ByteLink::Wait::Quiet:
            break;
        }
        const std::string ms = std::to_string(timeoutMs_);
        if (!received_.empty()) {
            return Restart(Outcome::Timeout, "reply incomplete after " + ms + " ms; connecting anew");
        }
        if (otherId >= 0) {
            return Reply{Outcome::BadFrame, {},
                         "reply to another transaction (id " + std::to_string(otherId) + ", expected " +
                             std::to_string(id) + ")"};
        }
        return Reply{Outcome::Timeout, {}, "no reply within " + ms + " ms"};
    }
}

} // namespace hostlib
