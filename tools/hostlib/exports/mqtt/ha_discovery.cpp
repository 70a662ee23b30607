#include "ha_discovery.h"

#include <cctype>

#include "export_units.h"
#include "register_map.h"

namespace hostlib {

namespace {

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
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    }
    return name;
}

} // namespace

std::string DiscoveryId(const std::string& text)
{
    std::string id = text;
    for (auto& c : id) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-') {
            c = '_';
        }
    }
    return id;
}

std::vector<MqttMessage> DiscoveryMessages(const MqttSettings& settings, const ExportMeter& meter)
{
    std::vector<MqttMessage> out;
    const std::string node = DiscoveryId(settings.topicPrefix + "_" + meter.name);
    const std::string stateTopic = MeterTopic(settings.topicPrefix, meter.name, "state");
    const std::string device = "{\"identifiers\":[" + JsonString(node) + "],\"name\":" + JsonString(meter.name) +
                               ",\"model\":\"DDS3366D\"}";
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& e = dds::kRegisterMap[i];
        const ExportUnit* unit = FindExportUnit(e.metric);
        if (unit == nullptr || (unit->kind != ExportKind::Gauge && unit->kind != ExportKind::Counter)) {
            continue;
        }
        const std::string metric = e.metric;
        std::string p = "{\"name\":" + JsonString(SensorName(metric)) +
                        ",\"unique_id\":" + JsonString(node + "_" + metric) +
                        ",\"object_id\":" + JsonString(node + "_" + metric) +
                        ",\"state_topic\":" + JsonString(stateTopic) +
                        ",\"value_template\":" + JsonString("{{ value_json['values']['" + metric + "']['value'] }}");
        if (e.unit[0] != '\0') {
            p += ",\"unit_of_measurement\":" + JsonString(e.unit);
        }
        if (unit->haDeviceClass[0] != '\0') {
            p += ",\"device_class\":" + JsonString(unit->haDeviceClass);
        }
        if (unit->haStateClass[0] != '\0') {
            p += ",\"state_class\":" + JsonString(unit->haStateClass);
        }
        p += ",\"availability\":[{\"topic\":" + JsonString(StatusTopic(settings.topicPrefix)) + "},{\"topic\":" +
             JsonString(MeterTopic(settings.topicPrefix, meter.name, "availability")) +
             "}],\"availability_mode\":\"all\",\"device\":" + device + "}";
        out.push_back({settings.discoveryPrefix + "/sensor/" + node + "/" + metric + "/config", std::move(p), true});
    }
    return out;
}

} // namespace hostlib
