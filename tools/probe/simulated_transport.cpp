/*
 * Answers device requests in process: each one is encoded to a PDU, answered by the simulator's
 * reply builder from the held model at the current time, and decoded against the same request.
 */
#include "simulated_transport.h"

#include "reply_builder.h"
#include "request_pdu.h"

namespace hostlib {

SimulatedTransport::SimulatedTransport(sim::MeterModel model) : model_(std::move(model)) {}

Reply SimulatedTransport::Execute(const Request& request)
{
    const auto pdu = EncodeRequestPdu(request);
    if (!pdu) {
        return Reply{Outcome::Failed, {}, "invalid request"};
    }
    const auto reply = sim::BuildReplyPdu(model_, pdu->data(), pdu->size(), sim::MeterModel::Clock::now());
    return DecodeReplyPdu(request, reply.data(), reply.size());
}

} // namespace hostlib
