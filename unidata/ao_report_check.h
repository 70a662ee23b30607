// UniDataDevice::CheckAOReport: whether an analogue value is reported to the
// host now. It is due when the value left the absolute or the percentage
// band around the last reported value, or when the report period ran out
// since the last report.
#pragma once

#include <ctime>
#include <string>

#include "uni_data_device.h"

template <typename Record, typename Base, int kDataId>
bool UniDataDevice<Record, Base, kDataId>::CheckAOReport(const std::string& settingId,
                                                         const std::string& signalId, float value)
{
    auto& settings = this->aoSettingMap_;
    if (settings.empty()) {
        return false;
    }
    auto it = settings.find(signalId);
    if (it == settings.end()) {
        // The first check of a signal takes a copy of the setting it is
        // configured under; from then on it keeps its own report record.
        const auto source = settings.find(settingId);
        if (source == settings.end()) {
            return false;
        }
        const SMDVDevice::BAOSetting copy = source->second;
        it = settings.emplace(signalId, copy).first;
    }
    SMDVDevice::BAOSetting& s = it->second;

    // The bands in single precision, each step rounded to float.
    const float last = s.lastReportValue;
    const float absHigh = last + s.absValue;
    const float absLow = last - s.absValue;
    const bool absolute = s.absEnable && (value > absHigh || value < absLow);

    const float pctHighFactor = s.percentValue + 100.0f;
    const float pctLowFactor = 100.0f - s.percentValue;
    const float pctHighProduct = pctHighFactor * last;
    const float pctLowProduct = pctLowFactor * last;
    const float pctHigh = pctHighProduct / 100.0f;
    const float pctLow = pctLowProduct / 100.0f;
    const bool percentage = s.percentEnable && (pctHigh < value || value < pctLow);

    // The period in whole seconds: a float holds today's epoch time only to
    // a step of 128 s.
    const std::time_t now = std::time(nullptr);
    const double dueAt =
        static_cast<double>(s.lastReportTime) + static_cast<double>(s.periodMinutes) * 60.0;
    const bool periodic = s.periodEnable && static_cast<double>(now) > dueAt;

    if (!absolute && !percentage && !periodic) {
        return false;
    }
    s.lastReportValue = value;
    s.lastReportTime = static_cast<uint32_t>(now);
    this->SMDVDevice::CheckAOReport(signalId, value);
    return true;
}
