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
//
// After a timeout with nothing received the guard is not kept when the
// ledger is on (unless the line has one slave): the other slaves go on at
// once. Likewise a late reply of one slave that arrives between requests and
// settles what the ledger says it owes needs only the silence after it
// before another slave is asked: its address tells it from any answer.
//
// Replies later than the guard are caught by the reply ledger
// (reply_ledger.h): after a fault a slave gets only the request it may still
// answer until the quarantine has passed, or until its late reply has come.
// Bytes between requests are parsed as frames and settle the ledger; those
// that answered nothing (a frame from a slave that owed none, bytes that are
// no frame) spoil the round under way, which RoundDoubt reports.
//
// A second device at the same address shows in the window past a round's
// last reply (framing.secondReplyMs). The window is watched by whatever the
// line does next: the next request's silence and the next exchange with
// another slave, whose reply carries that slave's address. RoundDoubt gives
// the round's verdict once the line has been read through the window, and
// listens out only what is left of it. Within the window, a frame from the
// round's slave is a second device's; a reply of another slave that comes
// spoiled (bad CRC, unreadable, cut short) to a request sent within the
// window may have collided with one, and spoils the round too. (Bytes after
// a sound reply are parsed as frames: a second device there shows by its
// address.)
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "byte_link.h"
#include "reply_ledger.h"
#include "rtu_framing.h"
#include "transport.h"

namespace hostlib {

class RtuTransport : public Transport {
public:
    RtuTransport(std::unique_ptr<ByteLink> link, const RtuFraming& framing);

    // Not thread-safe: one request at a time, from one thread.
    Reply Execute(const Request& request) override;
    void RoundBegins(int slave) override;
    std::string RoundDoubt(int slave) override;
    bool LineLost() const override { return link_->Lost(); }

private:
    enum class Settled { Ok, Closed, Stopped, Noisy };
    using Clock = std::chrono::steady_clock;

    // Keeps the silence (or the guard after a fault) before a request to `slave`.
    Settled Settle(int slave, std::string& why);
    // Waits until the line has been silent for `span`; bytes meanwhile are
    // taken as strays and restart the wait (with the guard, unless they were
    // whole late replies of slaves other than quietFor_ that the ledger
    // settled).
    Settled Quiet(Clock::duration span, std::string& why);
    // Bytes that answer no request in wait: whole frames settle their slave's
    // owed replies, the rest answered nothing. False when any of them calls
    // for the guard.
    bool Strays(const uint8_t* data, std::size_t n, Clock::time_point at);
    // True when the line fell silent in the middle of a frame.
    bool StraysEnd();
    // A whole frame (CRC checked) of the slave asked that does not answer
    // `request`.
    void OwnFrame(const Request& request, const uint8_t* frame, std::size_t size, Clock::time_point at);
    // A whole frame (CRC checked) that no request in wait took; true when it
    // settled one of its slave's owed replies.
    bool StrayFrame(const uint8_t* frame, std::size_t size, Clock::time_point at);
    Reply Exchange(const Request& request, uint8_t slave, const std::vector<uint8_t>& frame);
    // The line has been read through `at`: the windows it covers are closed.
    void Watched(Clock::time_point at);
    void SpoilWindows(int slave, const std::string& detail);
    // A fault: the guard starts now.
    Reply Fault(Outcome outcome, std::string detail);
    // A reply of `slave` that came spoiled: a fault, and it spoils the
    // windows its request was sent in.
    Reply Spoiled(int slave, Outcome outcome, const std::string& detail);
    Reply Lost(const std::string& why);

    std::unique_ptr<ByteLink> link_;
    RtuFraming framing_;
    Clock::duration silence_;
    Clock::duration guard_;
    Clock::duration timeout_;
    Clock::time_point lastActivity_;
    bool guarding_ = false;
    int quietFor_ = -1; // the slave the line is settling for

    ReplyLedger ledger_;
    std::vector<uint8_t> stray_;
    Clock::time_point strayStart_{};
    bool strayEvidence_ = false; // the strays came where the line was due to be quiet
    unsigned long unanswered_ = 0; // bytes and frames that answered nothing
    struct Twin {
        unsigned long seen = 0;  // frames of a second device
        unsigned long checked = 0; // of them, seen by the last RoundDoubt
        long delayMs = 0;        // the last one's, after the first device's
        bool reported = false;   // this burst has been logged
    };
    std::map<int, Twin> twins_;
    // Per slave: its round under way, and the window past its last reply.
    struct Round {
        unsigned long unanswered = 0; // unanswered_ when the round's first request went out
        bool marked = false;
        bool pending = false; // the mark is taken when the first request goes out
        Clock::time_point lastReply{}; // when its last reply was taken
        bool open = false;    // the window past it has not been read through
        unsigned long unansweredAtEnd = 0; // at the window's end
        unsigned long twinsAtEnd = 0;
        std::string spoiled;  // a reply within the window that came spoiled
    };
    std::map<int, Round> rounds_;
    // Ends a round's window: what came until now is what it is judged by.
    void CloseWindow(int slave, Round& r);
    Clock::duration window_;
    std::vector<int> overlapped_; // slaves whose window the request in wait was sent in
};

} // namespace hostlib
