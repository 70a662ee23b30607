// The mode 5 tables from "thresholdSetting": per entry with an "ID" and a
// "SignalName", up to four threshold groups. Every load starts from empty
// tables, so a reload also clears every alarm state.
#pragma once

#include <mutex>
#include <string>

#include "number_text.h"
#include "uni_data_device.h"

// Holds jsonMutex_ for the whole rebuild, so a round's checks, which walk these tables under the
// same lock, never meet a half-filled one. An entry that lacks its id or name is skipped and the
// rest still load.
template <typename Record, typename Base, int kDataId>
void UniDataDevice<Record, Base, kDataId>::LoadThresholdSetting(const Json::Value& setting)
{
    struct Group {
        const char* valueKey;
        const char* recoveryKey;
        const char* levelKey;
        const char* suffix; // appended to the entry's "ID" to form the alarm id
        ThresholdMap UniDataDevice::*table;
    };
    // Pointers to members let one static list serve every device object. The suffix keeps the four
    // alarms of one entry apart: ID "12" gives "12001" for Up and "12004" for Low2.
    static const Group kGroups[] = {
        {"UpValue", "UpReconverValue", "UpAlarmLevel", "001", &UniDataDevice::upThresholdMap_},
        {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", &UniDataDevice::up2ThresholdMap_},
        {"LowValue", "LowReconverValue", "LowAlarmLevel", "003", &UniDataDevice::lowThresholdMap_},
        {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004",
         &UniDataDevice::low2ThresholdMap_},
    };

    std::lock_guard<std::mutex> lock(jsonMutex_);
    // Cleared before the section is looked up: settings without "thresholdSetting" leave mode 5
    // with nothing to check.
    for (const auto& group : kGroups) {
        (this->*group.table).clear();
    }
    const Json::Value& thresholds = setting["thresholdSetting"];
    if (!thresholds.isObject()) {
        return;
    }
    // The member names of the section are not used; only "ID" and "SignalName" identify an entry.
    for (const Json::Value& entry : thresholds) {
        if (!entry.isObject()) {
            continue;
        }
        // Indexing a const value yields null for an absent key and inserts nothing.
        const Json::Value& idValue = entry["ID"];
        if (idValue.isNull()) {
            continue;
        }
        const std::string id = idValue.asString();
        if (id.empty()) {
            continue;
        }
        const Json::Value& nameValue = entry["SignalName"];
        if (nameValue.isNull()) {
            continue;
        }
        const std::string signalName = nameValue.asString();
        if (signalName.empty()) {
            continue;
        }
        for (const auto& group : kGroups) {
            LoadThresholdGroup(entry, signalName, id, group.valueKey, group.recoveryKey,
                               group.levelKey, group.suffix, this->*group.table);
        }
    }
}

// A group counts only when its threshold, recovery and level are all present and non-empty;
// otherwise its table gets no entry, while the other groups still load.
template <typename Record, typename Base, int kDataId>
void UniDataDevice<Record, Base, kDataId>::LoadThresholdGroup(
    const Json::Value& entry, const std::string& signalName, const std::string& id,
    const char* valueKey, const char* recoveryKey, const char* levelKey, const char* suffix,
    ThresholdMap& table)
{
    const Json::Value& value = entry[valueKey];
    const Json::Value& recovery = entry[recoveryKey];
    const Json::Value& level = entry[levelKey];
    if (value.isNull() || recovery.isNull() || level.isNull()) {
        return;
    }
    const std::string valueText = value.asString();
    const std::string recoveryText = recovery.asString();
    const std::string levelText = level.asString();
    if (valueText.empty() || recoveryText.empty() || levelText.empty()) {
        return;
    }
    // Keyed by signal name, since the check looks the name up in the snapshot; a repeated name
    // replaces the earlier entry in this table. With ID "12", Up texts "80", "75" and "2" store
    // ("12001", 80, 75, false, 2): raised at 80, cleared at 75.
    table[signalName] = ThresholdEntry(id + suffix, unidata::TextToFloat(valueText),
                                       unidata::TextToFloat(recoveryText), false,
                                       unidata::TextToInt(levelText));
}
