// A bus's transport whose every request is reported to the exports: how long
// it took, from sending to its reply or failure, and its outcome
// (ExportSink::RequestDone). Retries pass through as requests of their own.
#pragma once

#include <memory>
#include <string>

#include "export_sink.h"
#include "transport.h"

namespace hostlib {

class ReportingTransport : public Transport {
public:
    ReportingTransport(std::unique_ptr<Transport> inner, std::string bus, ExportSink& exports);

    Reply Execute(const Request& request) override;
    void RoundBegins(int slave) override { inner_->RoundBegins(slave); }
    std::string RoundDoubt(int slave) override { return inner_->RoundDoubt(slave); }
    bool LineLost() const override { return inner_->LineLost(); }

    Transport& Inner() { return *inner_; }

private:
    std::unique_ptr<Transport> inner_;
    std::string bus_;
    ExportSink& exports_;
};

} // namespace hostlib
