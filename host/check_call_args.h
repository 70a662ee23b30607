// The arguments of the host's alarm and report checks as JSON, named as the
// recording sink and the probe's event output show them.
#pragma once

#include <string>

#include <json/json.h>

#include "host_export.h"

HOST_API Json::Value CheckThresholdArgs(const std::string& signalId, const std::string& name,
                                        float value, int flag);
HOST_API Json::Value CheckThresholdBoolArgs(int level, const std::string& signalName,
                                            const std::string& alarmId, const std::string& valueText,
                                            const std::string& alarmText, bool active,
                                            unsigned short flag);
HOST_API Json::Value CheckAOReportArgs(const std::string& signalId, float value);
