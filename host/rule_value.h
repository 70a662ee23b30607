// One rule value collected by the host during a round for its batch check.
#pragma once

#include <string>

struct rule_value {
    std::string signalId;
    float value = 0.0f;
    int level = 0;
};
