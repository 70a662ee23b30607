#include "mqtt_messages.h"

#include <cstdio>

#include "exact_values.h"
#include "export_units.h"
#include "utf8_text.h"

namespace hostlib {

namespace {

std::string Head(const ExportMeter& meter, const WallTime& time)
{
    return "{\"meter\":" + JsonString(meter.name) + ",\"bus\":" + JsonString(meter.bus) +
           ",\"slave\":" + std::to_string(meter.slave) + ",\"data_id\":" + std::to_string(meter.dataId) +
           ",\"time\":" + JsonString(time.rfc3339) + ",\"epoch\":" + EpochText(time.at);
}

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

std::string StatePayload(const ExportMeter& meter, const WallTime& time, const std::vector<unsigned char>& record,
                         const std::vector<AlarmState>& alarms)
{
    const std::vector<ExactValue> values = DecodeExactValues(record.data(), record.size());
    if (values.empty()) {
        return {};
    }
    const std::string clock = MeterClockText(values);
    std::string out = Head(meter, time) + ",\"meter_clock\":" + (clock.empty() ? "null" : JsonString(clock)) +
                      ",\"values\":" + ExactValuesJson(values) + ",\"alarms\":{";
    for (std::size_t i = 0; i < alarms.size(); ++i) {
        out += (i > 0 ? "," : "") + JsonString(alarms[i].alarmId) + ":{" + AlarmFields(alarms[i]) + "}";
    }
    return out + "},\"record\":\"" + Hex(record) + "\"}";
}

std::string AlarmEventPayload(const ExportMeter& meter, const WallTime& time, const AlarmState& alarm)
{
    return Head(meter, time) + ",\"alarm_id\":" + JsonString(alarm.alarmId) + "," + AlarmFields(alarm) + "}";
}

std::vector<MqttMessage> MqttMessages::Round(const ExportMeter& meter, const WallTime& time,
                                             const std::vector<unsigned char>& record, const Json::Value& events)
{
    std::vector<MqttMessage> out;
    const std::vector<AlarmState> alarms = AlarmStates(events);
    std::string state = StatePayload(meter, time, record, alarms);
    if (state.empty()) {
        return out;
    }
    MeterState& m = meters_[meter.name];
    if (!m.announced || !m.online) {
        m.announced = true;
        m.online = true;
        out.push_back({MeterTopic(prefix_, meter.name, "availability"), "online", true});
    }
    out.push_back({MeterTopic(prefix_, meter.name, "state"), std::move(state), true});
    for (const auto& a : alarms) {
        auto it = m.alarms.find(a.alarmId);
        const bool before = it != m.alarms.end() && it->second;
        if (a.active != before) {
            out.push_back({MeterTopic(prefix_, meter.name, "alarm"), AlarmEventPayload(meter, time, a), false});
        }
        m.alarms[a.alarmId] = a.active;
    }
    return out;
}

std::vector<MqttMessage> MqttMessages::Availability(const ExportMeter& meter, bool online)
{
    MeterState& m = meters_[meter.name];
    if (m.announced && m.online == online) {
        return {};
    }
    m.announced = true;
    m.online = online;
    return {{MeterTopic(prefix_, meter.name, "availability"), online ? "online" : "offline", true}};
}

} // namespace hostlib
