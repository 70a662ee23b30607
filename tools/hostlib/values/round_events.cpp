/*
 * Folds a round's JSON event list into one AlarmState per alarm id, with a default for each absent
 * field; input that is not an array gives an empty list.
 */
#include "round_events.h"

#include <utility>

namespace hostlib {

std::vector<AlarmState> AlarmStates(const Json::Value& events)
{
    std::vector<AlarmState> out;
    if (!events.isArray()) {
        return out;
    }
    for (const auto& e : events) {
        if (!e.isObject() || e.get("op", "").asString() != "CheckThresholdBool") {
            continue;
        }
        AlarmState a;
        a.alarmId = e.get("alarmId", "").asString();
        a.signal = e.get("signalName", "").asString();
        a.valueText = e.get("valueText", "").asString();
        a.text = e.get("alarmText", "").asString();
        a.level = e.get("level", 0).asInt();
        a.active = e.get("active", false).asBool();
        bool replaced = false;
        // A repeated id overwrites its earlier entry in place, so events A, B, A give the last
        // state of A first and then B.
        for (auto& known : out) {
            if (known.alarmId == a.alarmId) {
                known = a;
                replaced = true;
            }
        }
        if (!replaced) {
            out.push_back(std::move(a));
        }
    }
    return out;
}

} // namespace hostlib
