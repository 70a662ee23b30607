// The mode 3 tables from "thresholdSetting": per member, its signal name and
// the composite "NMAlarmID;ID;SignalNumber;". The tables only grow.
#pragma once

#include <mutex>
#include <string>

#include "log_line.h"
#include "uni_data_device.h"

template <typename Record, typename Base, int kDataId>
void UniDataDevice<Record, Base, kDataId>::LoadAlarmIdSetting(const Json::Value& setting)
{
    struct CompositePart {
        const char* field;
        const char* missing; // logged after the data id when the field is absent
    };
    static const CompositePart kParts[] = {
        {"NMAlarmID", " NMAlarmID is missing"},
        {"ID", " ID is missing"},
        {"SignalNumber", " SignalNumber is missing"},
    };

    unidata::LogLine("here 1");
    const Json::Value& thresholds = setting["thresholdSetting"];
    if (thresholds.isNull()) {
        return;
    }
    unidata::LogLine("here 2");

    std::lock_guard<std::mutex> lock(jsonMutex_);
    // getMemberNames throws the JSON library's error for an array or a scalar.
    for (const std::string& name : thresholds.getMemberNames()) {
        unidata::LogLine("here ", name);
        const Json::Value& entry = thresholds[name];
        if (!entry.isObject()) {
            continue;
        }
        if (!entry["SignalName"].isNull()) {
            signalNameMap_[name] = entry["SignalName"].asString();
        }
        std::string composite;
        for (const auto& part : kParts) {
            const Json::Value& field = entry[part.field];
            if (!field.isNull()) {
                composite += field.asString();
            } else {
                unidata::LogLine(this->dataId_, part.missing);
            }
            composite += ";";
        }
        // Both lookups add a missing key to the host's tables.
        unidata::LogLine("quenda:", name, ":", composite, " level:", this->alarmLevelMap_[name],
                         " value:", static_cast<double>(this->alarmValueMap_[name]));
        nmAlarmIdMap_[name] = composite;
    }
}
