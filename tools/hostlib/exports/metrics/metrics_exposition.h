// The Prometheus export's state and text: an ExportSink that keeps each
// meter's last record and counters and each bus's request histogram, and
// renders them in the text exposition format on every scrape.
//
// Per meter (labels meter, bus, data_id), from the exact values of its last
// completed round, in base units: <prefix>_voltage_volts, _current_amperes,
// _active_power_watts, _reactive_power_volt_amperes_reactive,
// _apparent_power_volt_amperes, _power_factor, _frequency_hertz,
// _forward_active_energy_joules_total and _reverse_... (counters),
// _combined_active_energy_joules, _comm_address, _meter_clock_timestamp_seconds
// (the meter's clock read as local time), _baud_parity_info and
// _program_enable_info (code and text as labels). Then the collector's own:
// _meter_up, _rounds_total{result}, _request_retries_total,
// _rounds_not_published_total (rounds whose replies were in doubt: a second
// device, bytes that answered nothing, a record of another address),
// _implausible_records_total (of those, records with a value no meter
// measures: record_plausibility.h),
// _last_good_round_timestamp_seconds, per alarm of its last round
// _alarm_active{alarm_id,signal,level} (0 or 1; the plug-in's checks and the
// collector's clock-drift alarm), _meter_clock_drift_seconds, the last
// closed hour's _last_hour_active_energy_joules{direction},
// _last_hour_energy_mark{mark} (1 for each of its marks: complete, gap,
// reset, clock), _last_hour_missing_rounds, _last_hour_end_timestamp_seconds
// (energy_marks.h), and per bus _requests_total{outcome},
// the histogram _request_duration_seconds and _line_events_total{event}
// ("port-lost", "port-back", "two-devices"). Then _build_info{version} and
// the process's standard process_* families.
//
// With a site name, every series carries it as its first label (`site`), so
// that one Prometheus can tell many sites apart.
//
// A meter marked offline loses its value series at once (a scrape no longer
// shows them, so Prometheus marks them stale); _meter_up turns 0 and its
// counters and last good round stay. Its values return with its next
// completed round. Safe to call from any thread; calls only update memory.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <optional>

#include "round_energy.h"
#include "export_sink.h"
#include "round_events.h"

namespace hostlib {

class MetricsExposition : public ExportSink {
public:
    explicit MetricsExposition(std::string prefix = "dds3366d", std::string site = "");

    // The whole exposition.
    std::string Render() const;
    // More families at the end of each exposition (the MQTT export's
    // counters): `append` adds whole families to the text, each sample with
    // the label set it is given (the site's, or "").
    using Families = std::function<void(std::string& out, const std::string& labels)>;
    void AddFamilies(Families append);

    // The request-duration histogram's upper bounds, in seconds.
    static const std::vector<double>& Buckets();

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
    struct Meter {
        ExportMeter id;
        std::string labels;
        std::vector<unsigned char> record; // the last completed round's; empty: none
        std::vector<AlarmState> alarms;    // its alarms
        RoundEnergy energy;                // its closed hours and days
        bool online = true;
        unsigned long long completed = 0, timeouts = 0, errors = 0, retries = 0;
        unsigned long long withheld = 0; // of the errors: rounds whose replies were in doubt
        unsigned long long implausible = 0; // of them: a value no meter measures
        std::chrono::system_clock::time_point lastGood{};
    };
    struct Bus {
        std::vector<unsigned long long> buckets; // per upper bound, not cumulative
        unsigned long long count = 0;
        double sum = 0.0;
        std::array<unsigned long long, 5> outcomes{}; // by Outcome
        std::array<unsigned long long, 3> events{};   // by LineEventKind
    };

    Meter& Find(const ExportMeter& meter); // under the lock
    // From a copy taken under the lock, so that polling threads never wait for a scrape.
    void RenderValues(std::string& out, const std::vector<Meter>& meters) const;
    void RenderCollector(std::string& out, const std::vector<Meter>& meters,
                         const std::map<std::string, Bus>& buses) const;
    void RenderEnergy(std::string& out, const std::vector<Meter>& meters) const;

    std::string prefix_;
    std::string siteLabels_; // {site="..."} or ""
    mutable std::mutex mutex_;
    std::vector<Meter> meters_;        // in order of addition
    std::map<std::string, std::size_t> index_; // name -> meters_
    std::map<std::string, Bus> buses_;
    std::vector<Families> extra_;
};

} // namespace hostlib
