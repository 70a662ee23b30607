// Home Assistant MQTT discovery: one retained config message per sensor of a
// meter (its electrical values, in the meter's units, with device and state
// classes), so that each meter appears there as a device of its own. The
// sensors read the meter's state message and are available while both the
// collector and the meter are online.
//
//   <discovery prefix>/sensor/<prefix>_<meter>/<metric>/config
#pragma once

#include <string>
#include <vector>

#include "export_sink.h"
#include "mqtt_messages.h"
#include "mqtt_settings.h"

namespace hostlib {

std::vector<MqttMessage> DiscoveryMessages(const MqttSettings& settings, const ExportMeter& meter);

// A discovery id: letters, digits, '_' and '-' kept, anything else '_'.
std::string DiscoveryId(const std::string& text);

} // namespace hostlib
