/*
 * Passes each event on to the added sinks one after another, in the order they were added and on
 * the caller's own thread. The list is read without a lock, so every Add has to come before the
 * polling threads send their first event. Nothing is caught or queued here: a sink that blocks
 * holds up the sinks after it and the polling thread itself, and an exception from one keeps the
 * event from the rest.
 */
#include "export_fanout.h"

namespace hostlib {

void ExportFanout::MeterAdded(const ExportMeter& meter)
{
    for (auto* s : sinks_) {
        s->MeterAdded(meter);
    }
}

void ExportFanout::RoundCompleted(const ExportMeter& meter, const WallTime& time,
                                  const std::vector<unsigned char>& record, const Json::Value& values,
                                  const Json::Value& events, const RoundEnergy& energy)
{
    for (auto* s : sinks_) {
        s->RoundCompleted(meter, time, record, values, events, energy);
    }
}

void ExportFanout::RoundFailed(const ExportMeter& meter, const WallTime& time, RoundEnd end,
                               const std::string& reason)
{
    for (auto* s : sinks_) {
        s->RoundFailed(meter, time, end, reason);
    }
}

void ExportFanout::MeterOnline(const ExportMeter& meter, const WallTime& time, bool online)
{
    for (auto* s : sinks_) {
        s->MeterOnline(meter, time, online);
    }
}

void ExportFanout::RequestDone(const std::string& bus, double seconds, Outcome outcome)
{
    for (auto* s : sinks_) {
        s->RequestDone(bus, seconds, outcome);
    }
}

void ExportFanout::Retried(const ExportMeter& meter, unsigned long count)
{
    for (auto* s : sinks_) {
        s->Retried(meter, count);
    }
}

void ExportFanout::LineEventSeen(const std::string& bus, LineEventKind kind)
{
    for (ExportSink* s : sinks_) {
        s->LineEventSeen(bus, kind);
    }
}

} // namespace hostlib
