// The check of a device's settings (the probe's --check-settings, and the
// collector's at start): what the plug-in will do with a device's JSON settings
// and the ./ini/ file it would pick, and what it would silently ignore or
// misread (an unknown key such as "UpVlaue", a signal name that is not
// published, a value that is no number, a mode that does not exist, a
// .yaml file that hides the .ini beside it, an incomplete threshold group).
//
// The rules are the device's own: the same search of the eight ./ini/
// places, the same INI reader, the same number conversions.
#pragma once

#include <string>
#include <vector>

#include <json/json.h>

namespace hostlib {

// A mode 5 threshold that the device will check at every round, as it reads it.
struct CheckedThreshold {
    std::string signal;    // the published name ("电压")
    std::string metric;    // its English name ("voltage")
    std::string alarmId;   // the entry's ID and the group's suffix
    std::string group;     // "Up", "Up2", "Low", "Low2"
    bool upper = true;     // raised at or above the threshold (Up, Up2), else at or below
    int level = 0;
    std::string threshold; // the float the device compares with, as its alarm texts write it
    std::string recovery;
};

struct SettingsCheck {
    int mode = 1;                      // the mode the device will be in
    std::string iniFile;               // the ./ini/ file the device picks in mode 1 ("" if none)
    std::vector<std::string> plan;     // what the device will do, one line each
    std::vector<std::string> notes;    // worth knowing, not faults
    std::vector<std::string> problems; // what it would ignore or misread
    std::vector<CheckedThreshold> thresholds; // mode 5: each (group, signal) once, as the device keeps it
};

// The model name the device's ./ini/ file names may carry.
extern const char* const kDeviceModel;

// Checks `settings` as device `dataId` of a fresh device (mode 1) would
// load them, with the ./ini/ search run in `workDir` (the device's working
// directory; paths are shown as the device sees them, "./ini/1.ini").
SettingsCheck CheckSettings(const Json::Value& settings, unsigned int dataId, const std::string& workDir = ".");

// The report: the plan, the notes, then the problems and a count.
std::string CheckReport(const SettingsCheck& check);

} // namespace hostlib
