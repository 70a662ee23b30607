// Retries of single requests: a read that times out or gets a reply that
// fails its checks is sent again, up to a configurable number of times, before
// its failure reaches the round driver (which abandons the round and calls
// the device's on_error()). An exception reply is the meter's answer and a
// failed transport (connection lost) abandons the round: neither is retried.
// Writes are sent once: a lost echo does not tell whether the meter applied
// the write, and a repeated address change would go to the wrong address.
#pragma once

#include "transport.h"

namespace hostlib {

struct RetryCounts {
    unsigned long requests = 0;  // requests passed in
    unsigned long retries = 0;   // requests sent again
    unsigned long recovered = 0; // requests that failed and then succeeded on a retry
};

class RetryingTransport : public Transport {
public:
    // `retries` below 0 counts as 0.
    RetryingTransport(Transport& inner, int retries);

    Reply Execute(const Request& request) override;
    void RoundBegins(int slave) override { inner_.RoundBegins(slave); }
    std::string RoundDoubt(int slave) override { return inner_.RoundDoubt(slave); }

    void SetRetries(int retries);
    int Retries() const { return retries_; }
    const RetryCounts& Counts() const { return counts_; }

    // Whether a reply with this outcome is worth sending the request again.
    static bool Retryable(Outcome outcome);

private:
    Transport& inner_;
    int retries_;
    RetryCounts counts_;
};

} // namespace hostlib
