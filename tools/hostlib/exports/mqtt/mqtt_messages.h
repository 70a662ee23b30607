// The MQTT export's messages, apart from the connection: topics, the retained
// state message of a completed round, alarm events, the availability of the
// collector and of each meter. Payloads are JSON (UTF-8); the values are the
// exact values decoded from the published record, numbers written as the
// meter's decimals (10.504 stays 10.504).
//
//   <prefix>/status                "online" / "offline" (retained; the last will)
//   <prefix>/<meter>/state         JSON of the last completed round (retained)
//   <prefix>/<meter>/availability  "online" / "offline" (retained)
//   <prefix>/<meter>/alarm         JSON, one per alarm raised or cleared (not retained)
#pragma once

#include <map>
#include <string>
#include <vector>

#include <json/json.h>

#include "export_sink.h"
#include "json_text.h" // JsonString
#include "round_events.h" // AlarmState

namespace hostlib {

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
};

std::string StatusTopic(const std::string& prefix);
std::string MeterTopic(const std::string& prefix, const std::string& meter, const char* leaf);

// {"meter":..,"bus":..,"slave":..,"data_id":..,"time":..,"epoch":..,
//  "meter_clock":"YYYY-MM-DD HH:MM:SS" or null,
//  "values":{"voltage":{"value":229.8,"unit":"V"},...,"baud_parity":{"code":320,"text":"..."}},
//  "alarms":{"<alarm id>":{"signal":..,"active":..,"level":..,"value":..,"text":..}},
//  "record":"<130 hex digits>"}
// Empty when the record is not a 65-byte record.
std::string StatePayload(const ExportMeter& meter, const WallTime& time, const std::vector<unsigned char>& record,
                         const std::vector<AlarmState>& alarms);
// {"meter":..,"bus":..,"slave":..,"data_id":..,"time":..,"epoch":..,"alarm_id":..,"signal":..,
//  "active":..,"level":..,"value":..,"text":..}
std::string AlarmEventPayload(const ExportMeter& meter, const WallTime& time, const AlarmState& alarm);


// The messages of each export call, with what they need to remember: each
// meter's alarm states (an event when one changes; an alarm first seen
// active is raised) and whether its "online" has been published. Not
// thread-safe: the publisher calls it under its lock.
class MqttMessages {
public:
    explicit MqttMessages(std::string prefix) : prefix_(std::move(prefix)) {}

    // The state message, then an event per alarm that changed, and the
    // meter's "online" before them at its first round.
    std::vector<MqttMessage> Round(const ExportMeter& meter, const WallTime& time,
                                   const std::vector<unsigned char>& record, const Json::Value& events);
    std::vector<MqttMessage> Availability(const ExportMeter& meter, bool online);

    const std::string& Prefix() const { return prefix_; }

private:
    struct MeterState {
        std::map<std::string, bool> alarms; // alarm id -> active
        bool online = false;
        bool announced = false;
    };
    std::string prefix_;
    std::map<std::string, MeterState> meters_;
};

} // namespace hostlib
