// UniDataDevice::CheckSignalThresholdMap: the mode 5 alarm check of one
// threshold table. Each entry with a numeric snapshot value advances its
// alarm state with hysteresis (raise at the threshold, clear at the recovery
// threshold) and tells the host its state every round.
#pragma once

#include <string>

#include "float_text.h"
#include "uni_data_device.h"

template <typename Record, typename Base, int kDataId>
void UniDataDevice<Record, Base, kDataId>::CheckSignalThresholdMap(ThresholdMap& table, bool upper)
{
    // One text buffer for the whole table: a standing alarm's text is too
    // long for a short string, so it reuses the buffer's block instead of
    // allocating for every entry.
    std::string alarmText;
    for (auto& item : table) {
        const std::string& signalName = item.first;
        const Json::Value* member =
            jsonData_.find(signalName.data(), signalName.data() + signalName.size());
        if (member == nullptr || !member->isNumeric()) {
            continue;
        }
        const float value = member->asFloat();

        ThresholdEntry& entry = item.second;
        const float threshold = std::get<1>(entry);
        const float recovery = std::get<2>(entry);
        bool active = std::get<3>(entry);
        // NaN compares false everywhere and leaves the state as it was.
        if (upper) {
            if (!active && value >= threshold) {
                active = true;
            } else if (active && value <= recovery) {
                active = false;
            }
        } else {
            if (!active && value <= threshold) {
                active = true;
            } else if (active && value >= recovery) {
                active = false;
            }
        }
        std::get<3>(entry) = active;

        const std::string valueText = unidata::FloatText(value);
        alarmText.clear();
        if (active) {
            // Room for the longest text: 9 + 15 + 13 + 15 bytes.
            alarmText.reserve(64);
            alarmText.append("当前值").append(valueText);
            alarmText.append(upper ? "高于阈值:" : "低于阈值:").append(unidata::FloatText(threshold));
        }
        this->SMDVDevice::CheckThresholdBool(std::get<4>(entry), signalName, std::get<0>(entry),
                                             valueText, alarmText, active, 1);
    }
}
