// What the collector writes about one meter: one JSON line per event, each
// starting with the meter's name, bus, slave and data id, the kind of line,
// and the time (RFC 3339 with its offset, and seconds since the epoch):
//
//   {"meter":"m1","bus":"line1","slave":1,"data_id":11,"type":"round","round":7,
//    "time":"2026-12-18T20:42:47.123+01:00","epoch":1797626567.123,
//    "record":"<130 hex digits>","values":{...801 snapshot...},"events":[...]}
//
// Types: "round" (a completed round), "restored" (the record restored from
// the history at start, round 0), "abandoned" (a failed round: "end" is
// "timeout" or "error", "reason" says why), "offline" (after rounds failed in
// a row: "failures", "next_poll_s"), "online" (answering again),
// "block-reads-off" (the meter refused block reads: "reason"), and once per
// burst "two-devices" (a second device answers at the meter's address) and
// "implausible-record" (a record with a value no meter measures), each with
// its "reason"; the rounds of a burst are "abandoned" lines of their own.
// Offline, online, block-read, two-devices and implausible-record lines also
// go to standard error, and so do abandoned rounds when there is no JSON
// output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <json/json.h>

#include "export_sink.h"
#include "line_writer.h"
#include "round_energy.h"
#include "round_report.h"

namespace collect {

struct MeterIdentity {
    std::string name;
    std::string bus;
    int slave = 1;
    unsigned int dataId = 1;
    double interval = 60.0;
    double clockDriftLimitS = 0.0;
};

class MeterReport : public hostlib::RoundReport {
public:
    using Clock = std::chrono::system_clock;

    // `lines` may be null: no JSON output. `exports` may be null: none; it
    // gets every completed round (not the restored record), failed round,
    // offline and online, and the retries.
    MeterReport(MeterIdentity meter, LineWriter* lines, hostlib::ExportSink* exports = nullptr);

    void Round(unsigned long number, const std::vector<unsigned char>& record, const Json::Value& values,
               const Json::Value& events, bool restored = false) override;
    void Abandoned(unsigned long number, hostlib::RoundEnd end, const std::string& reason) override;
    void WriteOutcome(const std::string& command, const std::string& outcome) override;

    void Offline(int failures, double nextPollS);
    void Online();
    void BlockReadsOff(const std::string& reason);
    // Two devices at the meter's address (logged by the line itself).
    void TwoDevices(const std::string& reason);
    // Requests sent again in the last round.
    void Retried(unsigned long count);

    // The start of every line: {"meter":...,"data_id":N,"type":"<type>",
    // "round":N when `round` is not negative, then "time" and "epoch".
    std::string Head(const char* type, long round, Clock::time_point when) const;

private:
    void Emit(const std::string& line);
    std::string Text(const Json::Value& v);

    MeterIdentity meter_;
    LineWriter* lines_;
    hostlib::ExportSink* exports_;
    hostlib::ExportMeter exported_;
    hostlib::MeterEnergy energy_; // its energy marks, once for all exports
    bool implausible_ = false; // within a burst of implausible records
    std::string prefix_;
    Json::StreamWriterBuilder builder_;
};

} // namespace collect
