// UniDataDevice::InitSetting: the data id into the record, the operator
// interface mode from "appSetting"."b_mode", the tables of that mode, then
// the host's own setting step. Errors of the readers are not caught: they end
// the call, what was stored before stays, and the host step does not run.
#pragma once

#include <string>

#include <unistd.h>

#include "log_line.h"
#include "number_text.h"
#include "round_checks_lock.h"
#include "uni_data_device.h"

namespace unidata {

inline bool EndsWith(const std::string& text, const char* suffix)
{
    const std::string::size_type n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Where a mode 1 settings file may lie, in search order: the data id before
// the model, ".yaml" before ".ini", ./ini/ before ./ini/tarvok/.
struct SettingsFileCandidate {
    const char* dir;
    bool byModel; // named after the model, else after the data id
    const char* suffix;
};

inline constexpr SettingsFileCandidate kSettingsFileCandidates[] = {
    {"./ini/", false, ".yaml"},        {"./ini/", false, ".ini"},
    {"./ini/", true, ".yaml"},         {"./ini/", true, ".ini"},
    {"./ini/tarvok/", false, ".yaml"}, {"./ini/tarvok/", false, ".ini"},
    {"./ini/tarvok/", true, ".yaml"},  {"./ini/tarvok/", true, ".ini"},
};

} // namespace unidata

template <typename Record, typename Base, int kDataId>
int UniDataDevice<Record, Base, kDataId>::InitSetting(const Json::Value& setting)
{
    // From inside the round's checks a reload would wait on the lock they
    // hold, or change the tables they walk: refused, nothing changed.
    if (RefusedInsideRoundChecks("InitSetting")) {
        return -1;
    }
    StoreDataId();

    const Json::Value& app = setting["appSetting"];
    if (app.isObject() && !app["b_mode"].isNull()) {
        const int mode = unidata::TextToInt(app["b_mode"].asString());
        // Round completion reads the mode under the lock: a reload with the
        // same mode does not wait for it. Command 320 reads the atomic copy.
        if (mode != b_mode_) {
            std::lock_guard<std::mutex> lock(jsonMutex_);
            b_mode_ = mode;
        }
        sharedMode_.store(mode, std::memory_order_release);
        unidata::LogLine("InitSetting ", this->dataId_, " b_mode_:", mode);
    }

    switch (b_mode_) {
    case 1: {
        const std::string path = FindSettingsFile();
        unidata::LogLine("parse ini/yaml filename:", path);
        if (!path.empty()) {
            // No reader is defined for ".yaml": such a file yields no entries.
            if (!unidata::EndsWith(path, ".yaml") && unidata::EndsWith(path, ".ini")) {
                LoadSettingsFile(path);
            }
            DumpAiSignalMap();
        }
        break;
    }
    case 3:
        LoadAlarmIdSetting(setting);
        break;
    case 5:
        LoadThresholdSetting(setting);
        break;
    default:
        break;
    }

    return Base::InitSetting(setting);
}

template <typename Record, typename Base, int kDataId>
void UniDataDevice<Record, Base, kDataId>::StoreDataId()
{
    // The record is published without a lock. A reload with the same data id
    // leaves it untouched, so settings may be reloaded while rounds complete.
    if (std::memcmp(&data_, &this->dataId_, sizeof this->dataId_) != 0) {
        std::memcpy(&data_, &this->dataId_, sizeof this->dataId_);
    }
}

template <typename Record, typename Base, int kDataId>
std::string UniDataDevice<Record, Base, kDataId>::FindSettingsFile()
{
    const std::string id = std::to_string(this->dataId_);
    for (const auto& candidate : unidata::kSettingsFileCandidates) {
        const std::string path = std::string(candidate.dir) +
                                 (candidate.byModel ? this->deviceType_ : id) + candidate.suffix;
        if (::access(path.c_str(), F_OK) == 0) {
            return path;
        }
    }
    unidata::LogLine("data_id:", this->dataId_, " model:", this->deviceType_, " b ini not found");
    return std::string();
}
