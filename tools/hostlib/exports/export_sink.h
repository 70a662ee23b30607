// What a front-end (the collector) tells its exports (MQTT, Prometheus):
// the meters it polls, each completed or failed round, meters going offline
// and online again, and each request on a bus with its duration and outcome.
// The calls come from the buses' polling threads, several at once: an export
// takes them without blocking (no network I/O inside a call) and is safe to
// call from any thread.
#pragma once

#include <string>
#include <vector>

#include <json/json.h>

#include "line_event.h"
#include "round_energy.h"
#include "round_report.h"
#include "transport.h"
#include "wall_time.h"

namespace hostlib {

// Which meter a call is about; `name` is unique on the site.
struct ExportMeter {
    std::string name;
    std::string bus;
    int slave = 1;
    unsigned int dataId = 1;
    double interval = 60.0;        // seconds between its rounds
    double clockDriftLimitS = 0.0; // the clock-drift alarm's limit; 0: no such alarm
};

class ExportSink {
public:
    virtual ~ExportSink() = default;

    // Once per meter, before its first round.
    virtual void MeterAdded(const ExportMeter& meter) = 0;
    // A round that completed: the record the device published (65 bytes),
    // its 801 snapshot, the round's check events (DeviceSink::Events()) and
    // the meter's energy marks after it (MeterEnergy, worked out once for
    // all exports).
    virtual void RoundCompleted(const ExportMeter& meter, const WallTime& time,
                                const std::vector<unsigned char>& record, const Json::Value& values,
                                const Json::Value& events, const RoundEnergy& energy) = 0;
    // A round that was abandoned (Timeout or Error) with its reason.
    virtual void RoundFailed(const ExportMeter& meter, const WallTime& time, RoundEnd end,
                             const std::string& reason) = 0;
    // The meter was marked offline (rounds failed in a row) or is online again.
    virtual void MeterOnline(const ExportMeter& meter, const WallTime& time, bool online) = 0;
    // One request on a bus (retries count as requests of their own).
    virtual void RequestDone(const std::string& bus, double seconds, Outcome outcome) = 0;
    // Requests of this meter were sent again (`count` of them, in its last round).
    virtual void Retried(const ExportMeter& meter, unsigned long count) = 0;
    // Something happened on a bus's line (a serial port lost or back, two
    // devices at one address).
    virtual void LineEventSeen(const std::string& bus, LineEventKind kind) { (void)bus, (void)kind; }
};

} // namespace hostlib
