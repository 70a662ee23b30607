// --list-signals: every signal the plug-in publishes, with its English name,
// unit, register, words and scale. Settings files name signals by the
// published name.
#pragma once

#include <string>

namespace probe {

// The table, one line per signal, the update time last.
std::string SignalList();

} // namespace probe
