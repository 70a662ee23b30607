/*
 * Writes a snapshot of the MQTT statistics as metric families in the Prometheus text format. A
 * local table pairs each name suffix with its type, help text and value, and one loop writes them.
 */
#include "mqtt_metrics.h"

#include "exposition_text.h"

namespace hostlib {

void AppendMqttFamilies(std::string& out, const MqttStats& stats, const std::string& labels, const std::string& prefix)
{
    struct Family {
        const char* name;
        const char* type;
        const char* help;
        unsigned long long value;
    };
    // The values are converted to one unsigned type so that gauges and counters share the table;
    // the connected flag becomes 1 or 0.
    const Family families[] = {
        {"_mqtt_connected", "gauge", "1 while connected to the MQTT broker", stats.connected ? 1ULL : 0ULL},
        {"_mqtt_queued_messages", "gauge", "MQTT messages waiting for the broker or its acknowledgement",
         static_cast<unsigned long long>(stats.queued)},
        {"_mqtt_messages_acknowledged_total", "counter", "MQTT messages the broker acknowledged",
         static_cast<unsigned long long>(stats.acknowledged)},
        {"_mqtt_messages_dropped_total", "counter",
         "MQTT messages dropped, the oldest first, while the queue was full",
         static_cast<unsigned long long>(stats.dropped)},
        {"_mqtt_connections_total", "counter", "Connections the MQTT broker accepted",
         static_cast<unsigned long long>(stats.connections)},
    };
    for (const auto& f : families) {
        // The prefix "dds3366d" gives "dds3366d_mqtt_connected". The family's header goes out
        // before its sample, as the text format expects.
        const std::string name = prefix + f.name;
        AppendFamily(out, name, f.type, f.help);
        AppendSample(out, name, labels, std::to_string(f.value));
    }
}

} // namespace hostlib
