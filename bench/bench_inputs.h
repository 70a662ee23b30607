// What the benchmarks feed the device: replies whose values change from
// round to round, and settings that name every signal of the meter.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

#include "bench_device.h"

namespace bench {

// The signal names that carry a number in the snapshot (members 1 to 18).
extern const char* const kNumericSignals[];
constexpr int kNumericSignalCount = 18;

// How a mode-5 setting places the thresholds against the fed values.
enum class Alarms { Quiet, Standing };

// The settings object of a device in mode 1 (its tables come from the INI
// file that WriteIniFile wrote).
Json::Value Mode1Setting();
// The settings object of a device in mode 5: every numeric signal with all
// four groups, entries = kNumericSignalCount x 4.
Json::Value Mode5Setting(Alarms alarms);
// A settings object in a mode that checks nothing.
Json::Value NoCheckSetting(int mode);
// The INI text that names every numeric signal in AI and ALARM.
std::string IniText();
// Writes IniText() as ./ini/dds3366d.ini under the working directory.
void WriteIniFile();

// An AO report setting under the id that the host gives each AI signal.
void AddAoSettings(SMDVDevice& dev);

// Runs one full poll round: RefreshStatus, then one reply per request
// (values derived from round), the last reply ending in RoundDone.
void FeedRound(SPModbus& dev, uint32_t round);

// The steps a round must have taken; empty if they did, else what is wrong.
std::string CheckRound(BenchDevice& dev, CountingSink& sink);

} // namespace bench
