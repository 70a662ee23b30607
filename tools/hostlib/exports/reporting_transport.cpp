/*
 * Times each request around the wrapped transport on the steady clock, so setting the wall clock
 * cannot distort the figure; an Execute that throws is passed on without a report.
 */
#include "reporting_transport.h"

#include <chrono>

namespace hostlib {

ReportingTransport::ReportingTransport(std::unique_ptr<Transport> inner, std::string bus, ExportSink& exports)
    : inner_(std::move(inner)), bus_(std::move(bus)), exports_(exports)
{
}

Reply ReportingTransport::Execute(const Request& request)
{
    const auto start = std::chrono::steady_clock::now();
    Reply reply = inner_->Execute(request);
    exports_.RequestDone(bus_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                         reply.outcome);
    return reply;
}

} // namespace hostlib
