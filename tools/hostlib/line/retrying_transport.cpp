/*
 * Wraps another transport and repeats reads whose outcome Retryable accepts, counting as it goes.
 * The last reply is the one returned.
 */
#include "retrying_transport.h"

#include <algorithm>
#include <string>

namespace hostlib {

RetryingTransport::RetryingTransport(Transport& inner, int retries) : inner_(inner), retries_(std::max(0, retries)) {}

void RetryingTransport::SetRetries(int retries) { retries_ = std::max(0, retries); }

bool RetryingTransport::Retryable(Outcome outcome)
{
    return outcome == Outcome::Timeout || outcome == Outcome::BadFrame;
}

Reply RetryingTransport::Execute(const Request& request)
{
    ++counts_.requests;
    Reply reply = inner_.Execute(request);
    if (request.kind != RequestKind::Read) {
        return reply;
    }
    // Counts transmissions, the first included. With retries_ at 2 and each try timing out, the
    // loop runs for 1 and 2 and leaves 3, the number put in the detail.
    int sent = 1;
    for (; sent <= retries_ && Retryable(reply.outcome); ++sent) {
        ++counts_.retries;
        reply = inner_.Execute(request);
        if (reply.outcome == Outcome::Ok) {
            ++counts_.recovered;
        }
    }
    if (reply.outcome != Outcome::Ok && sent > 1) {
        reply.detail += " (sent " + std::to_string(sent) + " times)";
    }
    return reply;
}

} // namespace hostlib
