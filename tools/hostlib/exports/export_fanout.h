// Several exports behind one ExportSink: every call goes to each in turn.
#pragma once

#include <vector>

#include "export_sink.h"

namespace hostlib {

class ExportFanout : public ExportSink {
public:
    // The sinks are not owned; they outlive the fan-out.
    void Add(ExportSink& sink) { sinks_.push_back(&sink); }
    bool Empty() const { return sinks_.empty(); }

    void MeterAdded(const ExportMeter& meter) override;
    void RoundCompleted(const ExportMeter& meter, const WallTime& time, const std::vector<unsigned char>& record,
                        const Json::Value& values, const Json::Value& events, const RoundEnergy& energy) override;
    void RoundFailed(const ExportMeter& meter, const WallTime& time, RoundEnd end,
                     const std::string& reason) override;
    void MeterOnline(const ExportMeter& meter, const WallTime& time, bool online) override;
    void RequestDone(const std::string& bus, double seconds, Outcome outcome) override;
    void Retried(const ExportMeter& meter, unsigned long count) override;
    void LineEventSeen(const std::string& bus, LineEventKind kind) override;

private:
    std::vector<ExportSink*> sinks_;
};

} // namespace hostlib
