// The MQTT export's own state as Prometheus families, for
// MetricsExposition::AddFamilies: <prefix>_mqtt_connected,
// _mqtt_queued_messages, _mqtt_messages_acknowledged_total,
// _mqtt_messages_dropped_total, _mqtt_connections_total.
#pragma once

#include <string>

#include "mqtt_publisher.h"

namespace hostlib {

// Each sample with `labels` (the site's, or "").
void AppendMqttFamilies(std::string& out, const MqttStats& stats, const std::string& labels = "",
                        const std::string& prefix = "dds3366d");

} // namespace hostlib
