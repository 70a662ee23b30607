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
//   <prefix>/<meter>/alarms/<id>   JSON of the alarm's last state, as the event (retained)
//   <prefix>/<meter>/energy        JSON of the last closed hour and day with their marks (retained)
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "export_sink.h"
#include "json_text.h" // JsonString
#include "mqtt_settings.h"
#include "round_events.h" // AlarmState

namespace hostlib {

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
};

std::string StatusTopic(const std::string& prefix);
std::string MeterTopic(const std::string& prefix, const std::string& meter, const char* leaf);
// <prefix>/<meter>/alarms/<id>, the id with anything but letters, digits,
// '_' and '-' as '_' (no topic level or wildcard from a settings file).
std::string AlarmTopic(const std::string& prefix, const std::string& meter, const std::string& alarmId);

// {"meter":..,"bus":..,"slave":..,"data_id":..,"time":..,"epoch":..,
//  "meter_clock":"YYYY-MM-DD HH:MM:SS" or null, "clock_drift_s":N or null,
//  "values":{"voltage":{"value":229.8,"unit":"V"},...,"baud_parity":{"code":320,"text":"..."}},
//  "alarms":{"<alarm id>":{"signal":..,"active":..,"level":..,"value":..,"text":..}},
//  "record":"<130 hex digits>"}
// Empty when the record is not a 65-byte record.
std::string StatePayload(const ExportMeter& meter, const WallTime& time, const std::vector<unsigned char>& record,
                         const std::vector<AlarmState>& alarms);
// {"meter":..,"bus":..,"slave":..,"data_id":..,"time":..,"epoch":..,"alarm_id":..,"signal":..,
//  "active":..,"level":..,"value":..,"text":..}
std::string AlarmEventPayload(const ExportMeter& meter, const WallTime& time, const AlarmState& alarm);
// {"meter":..,..,"epoch":..,"hour":P or null,"day":P or null}, P the period:
// {"start":..,"end":..,"forward_active_energy":{"value":1.25,"unit":"kWh"},
//  "reverse_active_energy":{..},"rounds":N,"missing_rounds":N,"marks":["complete"]}
std::string EnergyPayload(const ExportMeter& meter, const WallTime& time, const RoundEnergy& energy);


// The messages of each export call, with what they need to remember: each
// meter's alarms (an event and a retained state when one changes; an alarm
// first seen gets its retained state, and is raised when active), its
// availability, and what is retained, to be published again at every
// connection (a broker restarted without persistence has lost it). Not
// thread-safe: the publisher calls it under its lock.
class MqttMessages {
public:
    explicit MqttMessages(std::string prefix);
    // With the settings' discovery: an alarm first seen gets its Home
    // Assistant binary sensor before its state.
    explicit MqttMessages(MqttSettings settings);

    // The meter's "online" at its first round (or when it was offline), the
    // state message, the energy message when the round closed a period,
    // then per alarm that changed its retained state and event (and its
    // discovery, first).
    std::vector<MqttMessage> Round(const ExportMeter& meter, const WallTime& time,
                                   const std::vector<unsigned char>& record, const Json::Value& events,
                                   const RoundEnergy& energy);
    std::vector<MqttMessage> Availability(const ExportMeter& meter, bool online);
    // The meter's retained topics as they stand: its availability once
    // published, its last state, each alarm's state, its last energy.
    std::vector<MqttMessage> Retained(const std::string& meter) const;
    // The alarms seen of a meter, in order of first sight.
    std::vector<AlarmState> Alarms(const std::string& meter) const;

    const std::string& Prefix() const { return settings_.topicPrefix; }

private:
    struct MeterState {
        std::vector<AlarmState> alarms;        // last state, in order of first sight
        std::vector<std::string> alarmPayloads; // their retained messages
        std::string energyPayload; // the last, retained
        std::string statePayload;  // the last
        bool online = false;
        bool announced = false;
    };
    MqttSettings settings_;
    std::map<std::string, MeterState> meters_;
};

} // namespace hostlib
