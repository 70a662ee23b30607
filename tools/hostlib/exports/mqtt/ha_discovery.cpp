/*
 * Builds the JSON text of Home Assistant discovery messages by joining string pieces. Head opens
 * the object, the middle adds topics and templates, Field adds optional keys, and Tail closes the
 * object, so the pieces must be joined in that order. DiscoveryMessages walks the register map,
 * then the extra sensors, then the alarms, handing each alarm to AlarmDiscovery. Node gives the id
 * on which the device, the unique ids and the config topics are built, which ties the entities of
 * a meter together.
 */
#include "ha_discovery.h"

#include <cctype>

#include "exact_values.h"
#include "export_units.h"
#include "meter_clock.h"
#include "register_map.h"
#include "version.h"

namespace hostlib {

namespace {

// The collector's own sensors of a meter, beside its values: what the state
// message says of the round rather than of the meter's registers.
struct ExtraSensor {
    // Ends the unique id and names the level of the config topic, so changing it creates a new
    // entity.
    const char* key;
    const char* name;
    // A template over the state message; its key must match one that StatePayload writes.
    const char* valueTemplate;
    // An empty unit, like an empty class below, leaves the key out of the message, because Field
    // skips empty values.
    const char* unit;
    const char* deviceClass;
    const char* stateClass;
};
const ExtraSensor kExtraSensors[] = {
    {"last_good_round", "Last good round", "{{ value_json['time'] }}", "", "timestamp", ""},
    {"clock_drift", "Meter clock drift", "{{ value_json['clock_drift_s'] }}", "s", "duration", "measurement"},
};

// "forward_active_energy" -> "Forward active energy"
std::string SensorName(const std::string& metric)
{
    std::string name = metric;
    for (auto& c : name) {
        if (c == '_') {
            c = ' ';
        }
    }
    if (!name.empty()) {
        // The cast to unsigned char matters: std::toupper is undefined for a negative char, which
        // a byte of UTF-8 text can be.
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    }
    return name;
}

// Prefix "dds3366d" and meter "Main-Incomer" give "dds3366d_Main-Incomer". The whole joined text
// is cleaned, so a '/' in either part cannot add a level to a config topic.
std::string Node(const MqttSettings& s, const ExportMeter& meter) { return DiscoveryId(s.topicPrefix + "_" + meter.name); }

// The fields every entity of the meter shares: availability, device, origin.
std::string Tail(const MqttSettings& s, const ExportMeter& meter)
{
    // The device object stays open here so that the optional configuration_url can still be
    // appended; its closing brace is written in the return statement.
    std::string device = "{\"identifiers\":[" + JsonString(Node(s, meter)) + "],\"name\":" + JsonString(meter.name) +
                         ",\"manufacturer\":" + JsonString(s.manufacturer) + ",\"model\":\"DDS3366D\"" +
                         ",\"sw_version\":" + JsonString(DDS_VERSION);
    if (!s.configurationUrl.empty()) {
        device += ",\"configuration_url\":" + JsonString(s.configurationUrl);
    }
    std::string origin = "{\"name\":\"dds3366d-collect\",\"sw_version\":" + JsonString(DDS_VERSION);
    if (!s.supportUrl.empty()) {
        origin += ",\"support_url\":" + JsonString(s.supportUrl);
    }
    // Starts with a comma because it continues the object that Head opened. Of the final two
    // braces, the first closes origin and the second closes the whole message, so nothing may be
    // appended after this text.
    return ",\"availability\":[{\"topic\":" + JsonString(StatusTopic(s.topicPrefix)) + "},{\"topic\":" +
           JsonString(MeterTopic(s.topicPrefix, meter.name, "availability")) +
           "}],\"availability_mode\":\"all\",\"device\":" + device + "},\"origin\":" + origin + "}}";
}

// Opens the object and leaves it unclosed for Tail. The unique id keeps its case and hyphens,
// while the suggested entity id is reduced further: "dds3366d_Main-Incomer_voltage" in the domain
// "sensor" becomes "sensor.dds3366d_main_incomer_voltage".
std::string Head(const std::string& name, const std::string& uniqueId, const char* domain)
{
    return "{\"name\":" + JsonString(name) + ",\"unique_id\":" + JsonString(uniqueId) +
           ",\"default_entity_id\":" + JsonString(std::string(domain) + "." + EntityObjectId(uniqueId));
}

// Adds the key with its leading comma, or nothing for an empty value, so that an absent unit or
// class is missing rather than an empty string. The key is written unescaped and must be plain
// text.
void Field(std::string& p, const char* key, const std::string& value)
{
    if (!value.empty()) {
        p += std::string(",\"") + key + "\":" + JsonString(value);
    }
}

// The English name of a signal of the plug-in ("电压" -> "Voltage").
std::string SignalName(const std::string& signal)
{
    // The clock drift signal is tested first, apart from the register map, as it gets a fixed
    // name.
    if (signal == kClockDriftSignal) {
        return "Meter clock";
    }
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        if (signal == dds::kRegisterMap[i].signal) {
            return SensorName(dds::kRegisterMap[i].metric);
        }
    }
    // A signal that matches no register keeps its own text, so the entity still has a name.
    return signal;
}

} // namespace

std::string DiscoveryId(const std::string& text)
{
    std::string id = text;
    for (auto& c : id) {
        const auto u = static_cast<unsigned char>(c);
        // Works byte by byte: a character of several UTF-8 bytes is not reduced to one '_', and
        // the result has as many bytes as the input.
        if (!std::isalnum(u) && c != '_' && c != '-') {
            c = '_';
        }
    }
    return id;
}

std::string EntityObjectId(const std::string& text)
{
    std::string id;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // The test against 0x80 keeps non-ASCII bytes out whatever the locale says of them.
        if (u < 0x80 && std::isalnum(u)) {
            // A separator is written only after a letter or digit, so leading ones vanish and runs
            // shrink to one: "__A--b_" becomes "a_b_" here, and the loop below trims it to "a_b".
            id += static_cast<char>(std::tolower(u));
        } else if (!id.empty() && id.back() != '_') {
            id += '_';
        }
    }
    while (!id.empty() && id.back() == '_') {
        id.pop_back();
    }
    return id;
}

MqttMessage AlarmDiscovery(const MqttSettings& s, const ExportMeter& meter, const AlarmState& alarm)
{
    const std::string node = Node(s, meter);
    const std::string id = DiscoveryId(alarm.alarmId);
    // Comes from the same function that Round uses to publish the alarm's state, so the entity
    // listens where the state arrives.
    const std::string topic = AlarmTopic(s.topicPrefix, meter.name, alarm.alarmId);
    std::string p = Head(SignalName(alarm.signal) + " alarm " + alarm.alarmId, node + "_alarm_" + id, "binary_sensor");
    // One topic serves both as state and as attributes: the template reduces its JSON to ON or
    // OFF, the payloads a binary sensor expects by default, while the remaining fields show up as
    // attributes.
    p += ",\"state_topic\":" + JsonString(topic) +
         ",\"value_template\":\"{{ 'ON' if value_json['active'] else 'OFF' }}\",\"json_attributes_topic\":" +
         JsonString(topic) + ",\"device_class\":\"problem\"" + Tail(s, meter);
    return {s.discoveryPrefix + "/binary_sensor/" + node + "/alarm_" + id + "/config", std::move(p), true};
}

std::vector<MqttMessage> DiscoveryMessages(const MqttSettings& s, const ExportMeter& meter,
                                           const std::vector<AlarmState>& alarms)
{
    std::vector<MqttMessage> out;
    const std::string node = Node(s, meter);
    const std::string stateTopic = MeterTopic(s.topicPrefix, meter.name, "state");
    // The same for each sensor of the meter, so it is built once and appended to each payload
    // last.
    const std::string tail = Tail(s, meter);
    const std::string sensorTopic = s.discoveryPrefix + "/sensor/" + node + "/";
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& e = dds::kRegisterMap[i];
        const ExportUnit* unit = FindExportUnit(e.metric);
        // Registers without an export unit, or of a kind other than gauge or counter, get no
        // sensor.
        if (unit == nullptr || (unit->kind != ExportKind::Gauge && unit->kind != ExportKind::Counter)) {
            continue;
        }
        const std::string metric = e.metric;
        // The path into the state message: the "values" object is keyed by metric name, so both
        // sides must use the same names.
        const std::string value = "value_json['values']['" + metric + "']['value']";
        std::string p = Head(SensorName(metric), node + "_" + metric, "sensor");
        p += ",\"state_topic\":" + JsonString(stateTopic);
        if (unit->haUnit[0] != '\0') {
            // Scaled in the template; rounded to the decimals the meter gives.
            const int decimals = DecimalsOf(e.divisor) - unit->haShift;
            // The shift is written as zeros after a 1 and taken off the decimals. With three
            // decimals and a shift of 3 the template multiplies by 1000 and rounds to 0 places; a
            // negative count of decimals is raised to 0.
            p += ",\"value_template\":" +
                 JsonString("{{ (" + value + " * 1" + std::string(static_cast<std::size_t>(unit->haShift), '0') + ") | round(" +
                            std::to_string(decimals < 0 ? 0 : decimals) + ") }}");
            Field(p, "unit_of_measurement", unit->haUnit);
        } else {
            // Without a Home Assistant unit the value passes through unscaled, under the
            // register's own unit.
            p += ",\"value_template\":" + JsonString("{{ " + value + " }}");
            Field(p, "unit_of_measurement", e.unit);
        }
        Field(p, "device_class", unit->haDeviceClass);
        Field(p, "state_class", unit->haStateClass);
        out.push_back({sensorTopic + metric + "/config", p + tail, true});
    }
    // These read the same state topic as the registers, but from its top-level keys.
    for (const auto& x : kExtraSensors) {
        std::string p = Head(x.name, node + "_" + x.key, "sensor");
        p += ",\"state_topic\":" + JsonString(stateTopic) + ",\"value_template\":" + JsonString(x.valueTemplate);
        Field(p, "unit_of_measurement", x.unit);
        Field(p, "device_class", x.deviceClass);
        Field(p, "state_class", x.stateClass);
        p += ",\"entity_category\":\"diagnostic\"";
        out.push_back({sensorTopic + x.key + "/config", p + tail, true});
    }
    for (const auto& a : alarms) {
        out.push_back(AlarmDiscovery(s, meter, a));
    }
    return out;
}

} // namespace hostlib
