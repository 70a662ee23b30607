// The simulator's state file (--state FILE): what commissioning changes on
// its meters, kept across a restart. At exit it holds, per meter (by the
// address it was started with), the address it answers to now, the
// registers written to it and, for a moving meter, the energy counted:
//   {"meters":[{"slave":1,"address":7,"written":{"507":7,"550":576},
//               "forward_kwh":1234.5678,"reverse_kwh":0.0}]}
// At start the meters take that state over; a meter the file does not name
// starts afresh, and a meter the file names that is not on the bus is
// reported and left out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "meter_bus.h"

namespace sim {

struct SavedMeter {
    int slave = 0;   // the address it was started with
    int address = 0; // the one it answers to
    MeterModel::Saved model;
};

// Nothing when the file does not exist. Throws std::runtime_error naming the
// file and the reason for anything that is not a state file.
std::optional<std::vector<SavedMeter>> LoadSimState(const std::string& path);
std::vector<SavedMeter> ParseSimState(const std::string& text);

// The meters' state as the file's JSON text.
std::string SimStateText(const MeterBus& bus);
// Writes it atomically (a new file renamed over the old one). Throws
// std::runtime_error with the reason.
void SaveSimState(const std::string& path, const MeterBus& bus);

// Applies a loaded state to the bus, all or nothing. The slaves the state
// names that the bus does not have are returned. Throws std::invalid_argument.
std::vector<int> ApplySimState(MeterBus& bus, const std::vector<SavedMeter>& state, MeterModel::Clock::time_point now);

} // namespace sim
