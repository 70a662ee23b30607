#include "rtu_transport.h"

#include <algorithm>
#include <cstdio>

#include "adu_framing.h"
#include "request_pdu.h"

namespace hostlib {

namespace {

constexpr std::size_t kReadChunk = 512;

long Ms(std::chrono::steady_clock::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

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
      timeout_(std::chrono::milliseconds(framing.timeoutMs)), lastActivity_(Clock::now()),
      ledger_(framing.quarantineMs > 0 ? timeout_ + std::chrono::milliseconds(framing.quarantineMs)
                                       : Clock::duration::zero()),
      window_(std::chrono::milliseconds(std::max(0, framing.secondReplyMs)))
{
}

bool RtuTransport::StrayFrame(const uint8_t* frame, std::size_t size, Clock::time_point at)
{
    if (ledger_.Stray(frame, size, at)) {
        return true;
    }
    const int slave = frame[0];
    // A frame from a slave that owed none: if it came soon after that
    // slave's last answer, a second device gave the same answer.
    Clock::time_point answered;
    if (!ledger_.LastAnswer(slave, answered) || at - answered > timeout_) {
        // Without a quarantine a late reply owes nothing: only the guard
        // keeps it out.
        if (framing_.quarantineMs > 0 && strayEvidence_) {
            ++unanswered_;
        }
        return false;
    }
    Twin& t = twins_[slave];
    ++t.seen;
    t.delayMs = Ms(at - answered);
    if (!t.reported) {
        t.reported = true;
        if (framing_.onEvent) {
            framing_.onEvent(LineEvent{LineEventKind::TwoDevices, slave,
                                       "slave " + std::to_string(slave) + ": two devices answer (a second reply " +
                                           std::to_string(t.delayMs) + " ms after the first)"});
        }
    }
    return false;
}

void RtuTransport::OwnFrame(const Request& request, const uint8_t* frame, std::size_t size, Clock::time_point at)
{
    // A late reply to a request owed before, or else this request's own
    // reply, spoiled: one device sends one frame per request.
    if (!ledger_.Stray(frame, size, at)) {
        ledger_.Answered(frame[0], request, at);
    }
}

bool RtuTransport::Strays(const uint8_t* data, std::size_t n, Clock::time_point at)
{
    if (n == 0) {
        return true;
    }
    if (stray_.empty()) {
        strayStart_ = at;
        // Bytes in the guard after a fault belong to that fault (the rest of
        // a spoiled reply, a late one); only those where the line was due to
        // be quiet answered nothing.
        strayEvidence_ = !guarding_;
    }
    stray_.insert(stray_.end(), data, data + n);
    bool explained = true;
    while (!stray_.empty()) {
        const auto want = tools::RtuReplyLength(stray_.data(), stray_.size());
        if (want && (*want == 0 || stray_.size() < *want)) {
            return explained; // more to come
        }
        if (!want || !tools::RtuCrcHolds(stray_.data(), *want)) {
            unanswered_ += strayEvidence_ ? stray_.size() : 0;
            stray_.clear();
            return false;
        }
        // A late reply of another slave, settled by the ledger, is told
        // apart from any answer by its address; one of the slave about to
        // be asked keeps the guard.
        const int from = stray_[0];
        explained = StrayFrame(stray_.data(), *want, strayStart_) && from != quietFor_ && explained;
        stray_.erase(stray_.begin(), stray_.begin() + static_cast<std::ptrdiff_t>(*want));
        strayStart_ = at;
    }
    return explained;
}

bool RtuTransport::StraysEnd()
{
    // The line fell silent in the middle of a frame.
    const bool cut = !stray_.empty();
    unanswered_ += strayEvidence_ ? stray_.size() : 0;
    stray_.clear();
    return cut;
}

void RtuTransport::RoundBegins(int slave)
{
    // Counted from the round's first request on: what the line brings
    // before it (in the guard after the last round's fault) is not this
    // round's.
    Round& r = rounds_[slave < 0 ? framing_.slave : slave];
    r.unanswered = unanswered_;
    r.marked = true;
    r.pending = true;
    r.open = false;
    r.spoiled.clear();
}

void RtuTransport::Watched(Clock::time_point at)
{
    for (auto& [slave, r] : rounds_) {
        if (r.open && at >= r.lastReply + window_) {
            CloseWindow(slave, r);
        }
    }
}

void RtuTransport::CloseWindow(int slave, Round& r)
{
    r.open = false;
    r.unansweredAtEnd = unanswered_;
    r.twinsAtEnd = twins_[slave].seen;
}

void RtuTransport::SpoilWindows(int slave, const std::string& detail)
{
    const auto now = Clock::now();
    for (int held : overlapped_) {
        Round& r = rounds_[held];
        if (held != slave && r.open && r.spoiled.empty()) {
            r.spoiled = "a second device may have answered: a reply of slave " + std::to_string(slave) + " " +
                        std::to_string(Ms(now - r.lastReply)) + " ms after the round's last reply came spoiled (" +
                        detail + ")";
        }
    }
}

std::string RtuTransport::RoundDoubt(int slave)
{
    const int s = slave < 0 ? framing_.slave : slave;
    Round& r = rounds_[s];
    if (r.open) {
        // What the line did since the round's last reply has not read it
        // through the window: the rest of it is listened out now.
        std::string why;
        quietFor_ = s;
        const Settled settled = Quiet(std::max<Clock::duration>(silence_, r.lastReply + window_ - lastActivity_), why);
        if (settled == Settled::Stopped) {
            r.open = false;
            return "stopped before the line was watched for a second reply";
        }
        if (settled == Settled::Closed) {
            // The next request finds the link closed and opens it again.
            link_->Drop(why);
        }
        if (r.open) {
            // Closed or noisy: judged by what came.
            CloseWindow(s, r);
        }
    }
    Twin& t = twins_[s];
    // Frames of a second device since the slave's last round was checked,
    // up to the end of this round's window.
    const unsigned long twins = r.twinsAtEnd > t.checked ? r.twinsAtEnd - t.checked : 0;
    t.checked = std::max(t.checked, r.twinsAtEnd);
    if (twins > 0) {
        return "slave " + std::to_string(s) + ": two devices answer (a second reply " + std::to_string(t.delayMs) +
               " ms after the first)";
    }
    // A round with nothing wrong ends the second device's burst.
    t.reported = false;
    if (!r.spoiled.empty()) {
        return r.spoiled;
    }
    if (r.marked && r.unansweredAtEnd > r.unanswered) {
        return std::to_string(r.unansweredAtEnd - r.unanswered) + " bytes or frames came that answered no request";
    }
    return {};
}

Reply RtuTransport::Fault(Outcome outcome, std::string detail)
{
    guarding_ = true;
    lastActivity_ = Clock::now();
    return Reply{outcome, {}, std::move(detail)};
}

Reply RtuTransport::Spoiled(int slave, Outcome outcome, const std::string& detail)
{
    SpoilWindows(slave, detail);
    return Fault(outcome, detail);
}

Reply RtuTransport::Lost(const std::string& why)
{
    link_->Drop(why);
    return Fault(Outcome::Failed, link_->Name() + ": " + why);
}

RtuTransport::Settled RtuTransport::Settle(int slave, std::string& why)
{
    quietFor_ = slave;
    const Settled s = Quiet(guarding_ ? guard_ : silence_, why);
    if (s == Settled::Ok) {
        guarding_ = false;
    }
    return s;
}

RtuTransport::Settled RtuTransport::Quiet(Clock::duration span, std::string& why)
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
        // Bytes restart the wait: after them, the line must be quiet for
        // the whole guard time.
        const auto due = lastActivity_ + (guarding_ ? std::max(span, guard_) : span);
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
                // Bytes no request is waiting for: no answer. After anything
                // but late replies of other slaves that the ledger settled,
                // the line must be quiet for the whole guard time.
                lastActivity_ = Clock::now();
                discarded += static_cast<unsigned long>(n);
                if (!Strays(buffer, static_cast<std::size_t>(n), lastActivity_)) {
                    guarding_ = true;
                }
            }
            break;
        }
        case ByteLink::Wait::Quiet:
            if (Clock::now() >= due) {
                if (StraysEnd() && !guarding_) {
                    // A frame cut short: the guard after it.
                    guarding_ = true;
                    break;
                }
                Watched(Clock::now());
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
        const Settled settled = Settle(slave, why);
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
    Round& round = rounds_[slave];
    if (round.pending) {
        round.pending = false;
        round.unanswered = unanswered_;
    }
    // A request that a late reply of another could pass for is not sent (the
    // settling above took what came meanwhile, late replies included).
    std::string refusal = ledger_.Refusal(slave, request, Clock::now());
    if (!refusal.empty() && framing_.awaitLate) {
        // Nothing else to ask: the late reply may come within the guard.
        std::string why;
        quietFor_ = slave;
        if (Quiet(guard_, why) == Settled::Stopped) {
            return Reply{Outcome::Failed, {}, "interrupted"};
        }
        refusal = ledger_.Refusal(slave, request, Clock::now());
    }
    if (!refusal.empty()) {
        return Reply{Outcome::Failed, {}, refusal};
    }
    return Exchange(request, static_cast<uint8_t>(slave), tools::FrameRtu(static_cast<uint8_t>(slave), *pdu));
}

Reply RtuTransport::Exchange(const Request& request, uint8_t slave, const std::vector<uint8_t>& frame)
{
    std::string why;
    // The windows still open are those this request is sent in.
    overlapped_.clear();
    for (const auto& [other, r] : rounds_) {
        if (other != slave && r.open) {
            overlapped_.push_back(other);
        }
    }
    const auto sendStart = Clock::now();
    if (!link_->WriteAll(frame.data(), frame.size(), sendStart + timeout_, why)) {
        if (why == "interrupted") {
            return Fault(Outcome::Failed, why);
        }
        return Lost(why);
    }
    lastActivity_ = Clock::now();
    ledger_.Sent(slave, request, lastActivity_);
    const auto deadline = lastActivity_ + timeout_;
    Clock::time_point replyStart{};
    int other = -1; // a slave whose whole frame came meanwhile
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
                // Nothing came: the line was read through the deadline.
                Watched(Clock::now());
                Reply r = Fault(Outcome::Timeout, "no reply within " + ms + " ms" +
                                                     (other >= 0 ? " (a reply from slave " + std::to_string(other) +
                                                                       " came meanwhile)"
                                                                 : std::string()));
                if (framing_.quarantineMs > 0 && !framing_.awaitLate) {
                    // Nothing came: the ledger, not the guard, keeps the late
                    // reply out, and the other slaves go on at once.
                    guarding_ = false;
                }
                return r;
            }
            const auto want = tools::RtuReplyLength(reply.data(), reply.size());
            return Spoiled(slave, Outcome::Timeout,
                           "reply incomplete after " + ms + " ms (" + std::to_string(reply.size()) +
                               (want && *want > 0 ? " of " + std::to_string(*want) : "") + " bytes)");
        }
        case ByteLink::Wait::Readable:
            break;
        }
        const auto readAt = Clock::now();
        const long n = link_->ReadAvailable(buffer, sizeof buffer, why);
        if (n < 0) {
            return Lost(why);
        }
        lastActivity_ = Clock::now();
        if (reply.empty()) {
            replyStart = lastActivity_;
        }
        reply.insert(reply.end(), buffer, buffer + n);
        auto want = tools::RtuReplyLength(reply.data(), reply.size());
        // Another slave's whole frame (a late reply, most likely) cannot pass
        // for this one's answer, which may still come after it.
        while (want && *want > 0 && reply.size() >= *want && reply[0] != slave &&
               tools::RtuCrcHolds(reply.data(), *want)) {
            StrayFrame(reply.data(), *want, replyStart);
            other = reply[0];
            reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(*want));
            replyStart = lastActivity_;
            want = reply.empty() ? std::optional<std::size_t>(0) : tools::RtuReplyLength(reply.data(), reply.size());
        }
        if (reply.empty()) {
            continue;
        }
        if (!want) {
            return Spoiled(slave, Outcome::BadFrame,
                           "unreadable reply (address " + std::to_string(reply[0]) + ", function " + Hex2(reply[1]) +
                               ")");
        }
        if (*want == 0 || reply.size() < *want) {
            continue;
        }
        const bool crc = tools::RtuCrcHolds(reply.data(), *want);
        if (reply.size() > *want) {
            // Whole frames after the first are strays: a second device, or a
            // late reply; the first, if sound, is one of its slave's replies.
            // Behind a sound one, the strays are parsed as frames, and a
            // second device of another slave shows by its address.
            if (crc) {
                OwnFrame(request, reply.data(), *want, replyStart);
            }
            Strays(reply.data() + *want, reply.size() - *want, lastActivity_);
            const std::string detail =
                std::to_string(reply.size() - *want) + " bytes after a reply of " + std::to_string(*want);
            return crc ? Fault(Outcome::BadFrame, detail) : Spoiled(slave, Outcome::BadFrame, detail);
        }
        if (!crc) {
            return Spoiled(slave, Outcome::BadFrame, "bad CRC");
        }
        Reply r = DecodeReplyPdu(request, reply.data() + 1, reply.size() - 3);
        if (r.outcome == Outcome::BadFrame) {
            // A whole frame that answers another request: maybe a late one,
            // with the awaited reply still to come.
            OwnFrame(request, reply.data(), reply.size(), replyStart);
            return Fault(r.outcome, std::move(r.detail));
        }
        // A reply or an exception from the slave asked: the exchange is over,
        // and the line has been read through the last read. The window past
        // this reply opens.
        ledger_.Answered(slave, request, replyStart);
        link_->Succeeded();
        Watched(readAt);
        Round& own = rounds_[slave];
        own.lastReply = lastActivity_;
        own.open = true;
        return r;
    }
}

} // namespace hostlib
