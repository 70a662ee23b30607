// What the probe says when a round got no reply at all: what was tried (the
// port or address, baud, parity, stop bits, slave) and the likely causes.
#pragma once

#include <string>

#include "probe_options.h"
#include "transport.h"

namespace probe {

// One message, for the probe's options (empty on the in-process simulated meter).
std::string NoReplyHint(const ProbeOptions& options);
// When every reply so far was garbled: what was tried and the likely causes
// (empty on the in-process simulated meter and on Modbus TCP, which has no CRC).
std::string GarbledHint(const ProbeOptions& options);

} // namespace probe

namespace probe {

// A transport that notes whether anything answered since the last Reset():
// any reply but a silent timeout ("no reply within ...").
class AnswerWatch : public hostlib::Transport {
public:
    explicit AnswerWatch(hostlib::Transport& inner) : inner_(inner) {}
    hostlib::Reply Execute(const hostlib::Request& request) override;
    void RoundBegins(int slave) override { inner_.RoundBegins(slave); }
    std::string RoundDoubt(int slave) override { return inner_.RoundDoubt(slave); }
    bool Answered() const { return answered_; }
    // Since the start: replies that were garbled (a bad CRC, unreadable, cut
    // short or followed by more bytes), and sound ones.
    unsigned long Garbled() const { return garbled_; }
    unsigned long Sound() const { return sound_; }
    // True when a request went out since the last Reset().
    bool Asked() const { return asked_; }
    void Reset() { answered_ = asked_ = false; }

private:
    hostlib::Transport& inner_;
    bool answered_ = false;
    bool asked_ = false;
    unsigned long garbled_ = 0;
    unsigned long sound_ = 0;
};

} // namespace probe
