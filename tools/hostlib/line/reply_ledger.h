// Which replies each slave of an RTU line may still send. RTU has no
// transaction id: a late reply from the slave asked, with the function and
// byte count of the request in wait, looks exactly like its answer. The
// ledger keeps, per slave, the requests that went out and whose reply has
// not been seen, each until its reply can no longer come (its time plus the
// timeout and the quarantine).
//
// While a slave owes the reply to a request, no other request whose reply
// would look the same (same function and byte count, or for a write the
// same register) goes to it: the same request may, since whichever of its
// replies comes holds the registers asked for. A request whose reply looks
// different may go too: a late reply is then refused for its shape. Every
// whole frame from the slave settles one owed reply of its shape, whether it
// answered the request in wait or arrived between requests; a frame that
// settles none is a second device at the address (or a reply later than the
// quarantine). Other slaves are never held up: their replies carry their
// own address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transport.h"

namespace hostlib {

class ReplyLedger {
public:
    using Clock = std::chrono::steady_clock;

    // `hold`: how long after a request its reply may still come.
    explicit ReplyLedger(Clock::duration hold) : hold_(hold) {}

    // Empty when `request` may go to `slave` now; else why not.
    std::string Refusal(int slave, const Request& request, Clock::time_point now);
    void Sent(int slave, const Request& request, Clock::time_point at);
    // A frame of `slave` was taken as the answer to `request`, its request in wait.
    void Answered(int slave, const Request& request, Clock::time_point at);
    // A whole RTU frame (address first, CRC last) that answered no request in
    // wait. False when it settled no owed reply of its slave.
    bool Stray(const uint8_t* frame, std::size_t size, Clock::time_point at);
    // When the slave's last answer came; false if it never answered.
    bool LastAnswer(int slave, Clock::time_point& at) const;
    // Replies the slave may still send.
    std::size_t Owed(int slave, Clock::time_point now);

private:
    struct Pending {
        Request request;
        Clock::time_point until; // no reply of it comes after this
    };
    struct Slave {
        std::vector<Pending> owed; // in the order sent
        Clock::time_point lastAnswer{};
        bool answered = false;
    };
    Slave& At(int slave, Clock::time_point now);

    Clock::duration hold_;
    std::map<int, Slave> slaves_;
};

} // namespace hostlib
