// The live page's view of the site: an export (ExportSink) that keeps, per
// meter, its state (waiting for its first round, online, offline), its last
// good round with the record, its last failure, and its alarms: the
// standing ones with the time each was raised, and the last raised and the
// last cleared. Rendered as the JSON of /api/state. Safe to call from any
// thread; the polling threads only update memory, and a render works on a
// copy taken under a short lock.
//
//   {"time":"<RFC 3339>","epoch":..,"history":true,
//    "buses":[{"name":"line1","requests":N,"failed_requests":N,"meters":[
//      {"name":..,"slave":..,"data_id":..,"state":"online"|"offline"|"waiting",
//       "rounds":{"completed":N,"failed":N},
//       "last_good":{"time":..,"epoch":..}|null,
//       "last_failure":{"time":..,"epoch":..,"end":"timeout"|"error","reason":..}|null,
//       "meter_clock":"YYYY-MM-DD HH:MM:SS"|null,
//       "values":[{"metric":"voltage","text":"229.8","unit":"V"},..,
//                 {"metric":"baud_parity","text":"9600bps,无校验",
//                  "text_en":"9600 bps, no parity","code":320},..],
//       "alarms":{"standing":[{"id":..,"signal":..,"level":..,"value":..,"text":..,
//                              "time":..,"epoch":..}],
//                 "last_raised":{..}|null,"last_cleared":{..}|null},
//       "thresholds":[{"metric":"voltage","signal":"电压","alarm_id":..,"group":"Up",
//                      "upper":true,"level":2,"value":"250","recovery":"245"}]}]}]}
//
// Values are the exact texts of the record (10.504 stays "10.504", 50.00
// stays "50.00"). An alarm is raised when a round reports it active and it
// was not (or was never seen), cleared when a round reports it inactive
// after it was active.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "round_energy.h"
#include "export_sink.h"
#include "round_events.h"
#include "settings_check.h"

namespace page {

class PageState : public hostlib::ExportSink {
public:
    // `history`: whether the site keeps a history (the page shows plots).
    explicit PageState(bool history = false) : history_(history) {}

    std::string Render(const hostlib::WallTime& now) const;

    void MeterAdded(const hostlib::ExportMeter& meter) override;
    void RoundCompleted(const hostlib::ExportMeter& meter, const hostlib::WallTime& time,
                        const std::vector<unsigned char>& record, const Json::Value& values,
                        const Json::Value& events, const hostlib::RoundEnergy& energy) override;
    void RoundFailed(const hostlib::ExportMeter& meter, const hostlib::WallTime& time, hostlib::RoundEnd end,
                     const std::string& reason) override;
    void MeterOnline(const hostlib::ExportMeter& meter, const hostlib::WallTime& time, bool online) override;
    void RequestDone(const std::string& bus, double seconds, hostlib::Outcome outcome) override;
    void Retried(const hostlib::ExportMeter& meter, unsigned long count) override;

    // The thresholds that a meter's settings make the device check at every
    // round (mode 5), as the settings check read them: the page draws them.
    void SetThresholds(const std::string& meter, std::vector<hostlib::CheckedThreshold> thresholds);

private:
    enum class Online { Waiting, Yes, No };
    struct AlarmAt {
        hostlib::AlarmState alarm;
        hostlib::WallTime at;
    };
    struct Meter {
        hostlib::ExportMeter id;
        Online online = Online::Waiting;
        unsigned long long completed = 0, failed = 0;
        bool good = false;
        hostlib::WallTime lastGood;
        std::vector<unsigned char> record;
        bool failure = false;
        hostlib::WallTime failedAt;
        hostlib::RoundEnd end = hostlib::RoundEnd::Error;
        std::string reason;
        std::map<std::string, bool> active;       // alarm id -> active, as last reported
        std::map<std::string, AlarmAt> standing;  // alarm id -> when it was raised
        bool raised = false, cleared = false;
        AlarmAt lastRaised, lastCleared;
        hostlib::RoundEnergy energy; // its closed hours and days
    };
    struct Bus {
        std::string name;
        unsigned long long requests = 0, failed = 0;
    };

    Meter& Find(const hostlib::ExportMeter& meter); // under the lock
    Bus& FindBus(const std::string& name);          // under the lock

    bool history_;
    mutable std::mutex mutex_;
    std::vector<Meter> meters_;                 // in order of addition
    std::map<std::string, std::size_t> index_;  // name -> meters_
    std::vector<Bus> buses_;                    // in order of their first meter
    std::map<std::string, std::vector<hostlib::CheckedThreshold>> thresholds_; // by meter name
};

} // namespace page
