// What a round's check events say about its alarms, as the exports and the
// live page read them.
#pragma once

#include <string>
#include <vector>

#include <json/json.h>

namespace hostlib {

// One alarm as the round's threshold checks reported it (CheckThresholdBool).
struct AlarmState {
    std::string alarmId;
    std::string signal;
    std::string valueText;
    std::string text; // the alarm text; empty while not active
    int level = 0;
    bool active = false;
};

// The alarms in a round's events, in order; an alarm reported twice keeps its last state.
std::vector<AlarmState> AlarmStates(const Json::Value& events);

} // namespace hostlib
