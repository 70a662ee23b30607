/*
 * Turns completed rounds into MQTT messages and remembers, per meter, what was last published.
 * Round decodes the record, derives the alarms, and compares them with the remembered state to
 * decide which messages are due; Availability does the same for the online flag. Retained rebuilds
 * the retained messages from that memory without changing it. The payload functions share Head and
 * AlarmFields, so common fields look alike in each message.
 */
#include "mqtt_messages.h"

#include <cstdio>

#include "exact_values.h"
#include "export_units.h"
#include "ha_discovery.h"
#include "meter_clock.h"
#include "utf8_text.h"

namespace hostlib {

namespace {

// Leaves the JSON object open; each caller appends its own fields, starting with a comma, and the
// closing brace.
std::string Head(const ExportMeter& meter, const WallTime& time)
{
    return "{\"meter\":" + JsonString(meter.name) + ",\"bus\":" + JsonString(meter.bus) +
           ",\"slave\":" + std::to_string(meter.slave) + ",\"data_id\":" + std::to_string(meter.dataId) +
           ",\"time\":" + JsonString(time.rfc3339) + ",\"epoch\":" + EpochText(time.at);
}

// Has neither braces nor a leading comma, because it is used both inside a nested object per alarm
// and at the end of a flat event.
std::string AlarmFields(const AlarmState& a)
{
    return "\"signal\":" + JsonString(a.signal) + ",\"active\":" + (a.active ? "true" : "false") +
           ",\"level\":" + std::to_string(a.level) + ",\"value\":" + JsonString(a.valueText) +
           ",\"text\":" + JsonString(a.text);
}

} // namespace

std::string StatusTopic(const std::string& prefix) { return prefix + "/status"; }

std::string MeterTopic(const std::string& prefix, const std::string& meter, const char* leaf)
{
    return prefix + "/" + meter + "/" + leaf;
}

std::string AlarmTopic(const std::string& prefix, const std::string& meter, const std::string& alarmId)
{
    // An id such as "a/b+1" becomes "a_b_1", which keeps it to a single topic level.
    return prefix + "/" + meter + "/alarms/" + DiscoveryId(alarmId);
}

std::string StatePayload(const ExportMeter& meter, const WallTime& time, const std::vector<unsigned char>& record,
                         const std::vector<AlarmState>& alarms)
{
    const std::vector<ExactValue> values = DecodeExactValues(record.data(), record.size());
    // A record that cannot be decoded gives an empty payload instead of a message with empty
    // values.
    if (values.empty()) {
        return {};
    }
    const std::string clock = MeterClockText(values);
    const auto drift = ClockDriftSeconds(values, time.at);
    // An unreadable clock and an absent drift are written as null, so the keys stay present for
    // the templates that read them.
    std::string out = Head(meter, time) + ",\"meter_clock\":" + (clock.empty() ? "null" : JsonString(clock)) +
                      ",\"clock_drift_s\":" + (drift ? std::to_string(*drift) : "null") + ",\"values\":" + ExactValuesJson(values) + ",\"alarms\":{";
    for (std::size_t i = 0; i < alarms.size(); ++i) {
        out += (i > 0 ? "," : "") + JsonString(alarms[i].alarmId) + ":{" + AlarmFields(alarms[i]) + "}";
    }
    // The first brace closes the alarms object, the last one the message.
    return out + "},\"record\":\"" + Hex(record) + "\"}";
}

std::string AlarmEventPayload(const ExportMeter& meter, const WallTime& time, const AlarmState& alarm)
{
    return Head(meter, time) + ",\"alarm_id\":" + JsonString(alarm.alarmId) + "," + AlarmFields(alarm) + "}";
}

MqttMessages::MqttMessages(std::string prefix)
{
    // The other settings keep their defaults.
    settings_.topicPrefix = std::move(prefix);
}

MqttMessages::MqttMessages(MqttSettings settings) : settings_(std::move(settings)) {}

std::string EnergyPayload(const ExportMeter& meter, const WallTime& time, const RoundEnergy& energy)
{
    // Both periods are inserted as they are, so they must already be valid JSON, null included.
    return Head(meter, time) + ",\"hour\":" + energy.hourJson + ",\"day\":" + energy.dayJson + "}";
}

std::vector<MqttMessage> MqttMessages::Round(const ExportMeter& meter, const WallTime& time,
                                             const std::vector<unsigned char>& record, const Json::Value& events,
                                             const RoundEnergy& energy)
{
    std::vector<MqttMessage> out;
    const std::vector<ExactValue> values = DecodeExactValues(record.data(), record.size());
    // Returns before the meter's memory is touched, so an undecodable record neither marks the
    // meter online nor replaces its last state.
    if (values.empty()) {
        return out;
    }
    const std::vector<AlarmState> alarms = RoundAlarms(events, values, time.at, meter.clockDriftLimitS);
    std::string state = StatePayload(meter, time, record, alarms);
    const std::string& prefix = settings_.topicPrefix;
    // Creates the entry at the meter's first round, with nothing announced and no alarms.
    MeterState& m = meters_[meter.name];
    // A completed round proves the meter reachable: "online" goes out at the first round and after
    // an "offline", and is not repeated in between.
    if (!m.announced || !m.online) {
        m.announced = true;
        m.online = true;
        out.push_back({MeterTopic(prefix, meter.name, "availability"), "online", true});
    }
    // The copy for Retained must be taken before the text is moved into the message.
    m.statePayload = state;
    out.push_back({MeterTopic(prefix, meter.name, "state"), std::move(state), true});
    if (energy.closed) {
        m.energyPayload = EnergyPayload(meter, time, energy);
        out.push_back({MeterTopic(prefix, meter.name, "energy"), m.energyPayload, true});
    }
    for (const auto& a : alarms) {
        // Finds the alarm by id; if it is unknown, k ends at the old size, which is the index the
        // push_back calls below give it.
        std::size_t k = 0;
        while (k < m.alarms.size() && m.alarms[k].alarmId != a.alarmId) {
            ++k;
        }
        const bool known = k < m.alarms.size();
        // An unknown alarm counts as inactive before. If first seen active it yields a retained
        // state and an event; if first seen inactive, the retained state alone.
        const bool before = known && m.alarms[k].active;
        std::string payload = AlarmEventPayload(meter, time, a);
        if (!known) {
            if (settings_.homeAssistant) {
                out.push_back(AlarmDiscovery(settings_, meter, a));
            }
            // Both vectors grow together, as entry k of one belongs to entry k of the other.
            m.alarms.push_back(a);
            m.alarmPayloads.push_back(payload);
        }
        // A changed value or text without a change of the active flag publishes nothing here; the
        // state message carries it.
        if (!known || a.active != before) {
            out.push_back({AlarmTopic(prefix, meter.name, a.alarmId), payload, true});
            m.alarmPayloads[k] = payload;
        }
        // Must stay after the retained copy above, since it moves the payload away.
        if (a.active != before) {
            out.push_back({MeterTopic(prefix, meter.name, "alarm"), std::move(payload), false});
        }
        // Kept up to date each round even when nothing was published, so Alarms returns newer
        // values than the retained payload may hold.
        m.alarms[k] = a;
    }
    return out;
}

std::vector<MqttMessage> MqttMessages::Availability(const ExportMeter& meter, bool online)
{
    MeterState& m = meters_[meter.name];
    // The announced flag lets a first "offline" through, although online already starts as false.
    if (m.announced && m.online == online) {
        return {};
    }
    m.announced = true;
    m.online = online;
    return {{MeterTopic(settings_.topicPrefix, meter.name, "availability"), online ? "online" : "offline", true}};
}

std::vector<MqttMessage> MqttMessages::Retained(const std::string& meter) const
{
    std::vector<MqttMessage> out;
    // Uses find rather than the index operator, which would add an entry for an unknown meter.
    const auto it = meters_.find(meter);
    if (it == meters_.end()) {
        return out;
    }
    const MeterState& m = it->second;
    if (m.announced) {
        out.push_back({MeterTopic(settings_.topicPrefix, meter, "availability"), m.online ? "online" : "offline", true});
    }
    if (!m.statePayload.empty()) {
        out.push_back({MeterTopic(settings_.topicPrefix, meter, "state"), m.statePayload, true});
    }
    for (std::size_t k = 0; k < m.alarms.size(); ++k) {
        // Resends the stored payload with the time of its last change, not a newly built one.
        out.push_back({AlarmTopic(settings_.topicPrefix, meter, m.alarms[k].alarmId), m.alarmPayloads[k], true});
    }
    if (!m.energyPayload.empty()) {
        out.push_back({MeterTopic(settings_.topicPrefix, meter, "energy"), m.energyPayload, true});
    }
    return out;
}

std::vector<AlarmState> MqttMessages::Alarms(const std::string& meter) const
{
    const auto it = meters_.find(meter);
    return it == meters_.end() ? std::vector<AlarmState>() : it->second.alarms;
}

} // namespace hostlib
