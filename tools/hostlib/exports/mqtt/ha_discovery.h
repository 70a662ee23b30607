// Home Assistant MQTT discovery: one retained config message per entity of a
// meter, so that each meter appears there as a device of its own: a sensor
// per electrical value (in units its device class takes, with state
// classes for the Energy dashboard), two diagnostic sensors (the last good
// round, the meter clock's drift), and a problem binary sensor per alarm the
// meter's checks report. Entities read the meter's state message (the
// alarms their own retained topics) and are available while both the
// collector and the meter are online.
//
//   <discovery prefix>/sensor/<prefix>_<meter>/<metric>/config
//   <discovery prefix>/binary_sensor/<prefix>_<meter>/alarm_<id>/config
#pragma once

#include <string>
#include <vector>

#include "export_sink.h"
#include "mqtt_messages.h"
#include "mqtt_settings.h"
#include "round_events.h"

namespace hostlib {

// The sensors of a meter, then a binary sensor per alarm in `alarms`.
std::vector<MqttMessage> DiscoveryMessages(const MqttSettings& settings, const ExportMeter& meter,
                                           const std::vector<AlarmState>& alarms = {});
// The binary sensor of one alarm.
MqttMessage AlarmDiscovery(const MqttSettings& settings, const ExportMeter& meter, const AlarmState& alarm);

// A discovery id: letters, digits, '_' and '-' kept, anything else '_'.
std::string DiscoveryId(const std::string& text);
// An entity id's object part: lower-case letters, digits and single '_'
// ("dds3366d_Main-Incomer" -> "dds3366d_main_incomer").
std::string EntityObjectId(const std::string& text);

} // namespace hostlib
