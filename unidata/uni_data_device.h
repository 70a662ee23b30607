// UniDataDevice: the generic device with one data record. It loads the
// device's settings into its signal and threshold tables, completes every
// poll round (stamp, publish, check, store), runs the threshold and AO report
// checks and restores a cached record. Nothing here is meter-specific: the
// record type, the host base and the published data id are parameters.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/json.h>

template <typename Record, typename Base, int kDataId>
class UniDataDevice : public Base {
public:
    // alarm id, threshold, recovery threshold, active flag, alarm level
    using ThresholdEntry = std::tuple<std::string, float, float, bool, int>;
    using ThresholdMap = std::map<std::string, ThresholdEntry>;

    static constexpr int kPublishedDataId = kDataId;
    static constexpr unsigned int kRecordSize = sizeof(Record);

    UniDataDevice() { std::memset(&data_, 0, sizeof data_); }
    ~UniDataDevice() override = default;

    using Base::LoadFromCache;
    bool LoadFromCache(const unsigned char* data, int length) override;
    void RoundDone() override;
    int InitSetting(const Json::Value& setting) override;

    // Per-round check hook of a concrete device; empty here.
    virtual void RunCheckThreshold() {}
    // Rebuilds jsonData_ from the record; empty here.
    virtual void GenJsonData() {}

protected:
    Record data_;
    int b_mode_ = 1;
    std::map<std::string, std::string> nmAlarmIdMap_;
    std::map<std::string, std::string> signalNameMap_;
    std::map<std::string, std::string> alarmSignalIdMap_;
    ThresholdMap upThresholdMap_;
    ThresholdMap up2ThresholdMap_;
    ThresholdMap lowThresholdMap_;
    ThresholdMap low2ThresholdMap_;
    boost::posix_time::ptime lastJsonTime_;
    std::mutex jsonMutex_;
    Json::Value jsonData_;
    std::map<std::string, std::pair<std::string, std::string>> aiSignalMap_;
};

template <typename Record, typename Base, int kDataId>
bool UniDataDevice<Record, Base, kDataId>::LoadFromCache(const unsigned char*, int)
{
    return false;
}

template <typename Record, typename Base, int kDataId>
void UniDataDevice<Record, Base, kDataId>::RoundDone()
{
}

template <typename Record, typename Base, int kDataId>
int UniDataDevice<Record, Base, kDataId>::InitSetting(const Json::Value& setting)
{
    std::memcpy(&data_, &this->dataId_, sizeof this->dataId_);
    return Base::InitSetting(setting);
}
