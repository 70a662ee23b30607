// UniDataDevice: the generic device with one data record. It loads the
// device's settings into its signal and threshold tables, completes every
// poll round (stamp, publish, check, store), runs the threshold and AO report
// checks and restores a cached record. Nothing here is meter-specific: the
// record type, the host base and the published data id are parameters.
//
// The member functions live in the headers included at the end, one concern
// per header.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/json.h>

#include "smd_v_device.h"
#include "ttime.h"

template <typename Record, typename Base, int kDataId>
class UniDataDevice : public Base {
public:
    // alarm id, threshold, recovery threshold, active flag, alarm level
    using ThresholdEntry = std::tuple<std::string, float, float, bool, int>;
    using ThresholdMap = std::map<std::string, ThresholdEntry>;

    static constexpr int kPublishedDataId = kDataId;
    static constexpr unsigned int kRecordSize = sizeof(Record);
    // The record ends with the host's seven-byte calendar time of its round.
    static_assert(sizeof(Record) >= sizeof(ttime_t), "the record holds its update time");
    static constexpr unsigned int kUpdateTimeOffset = kRecordSize - sizeof(ttime_t);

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
    // Copies dataId_ into the record's leading data id field.
    void StoreDataId();
    // Settings loading: the settings file of mode 1, searched under ./ini/
    // and ./ini/tarvok/; empty when there is none.
    std::string FindSettingsFile();
    // Mode 1 tables from the sections "AI" and "ALARM" of an INI file.
    void LoadSettingsFile(const std::string& path);
    // Prints aiSignalMap_.
    void DumpAiSignalMap();
    // Mode 3 tables from "thresholdSetting".
    void LoadAlarmIdSetting(const Json::Value& setting);
    // Mode 5 tables from "thresholdSetting"; LoadThresholdGroup stores one
    // group (Up, Up2, Low, Low2) of one entry.
    void LoadThresholdSetting(const Json::Value& setting);
    void LoadThresholdGroup(const Json::Value& entry, const std::string& signalName,
                            const std::string& id, const char* valueKey, const char* recoveryKey,
                            const char* levelKey, const char* suffix, ThresholdMap& table);

    // Mode 5 check of one threshold table against jsonData_; jsonMutex_ held.
    void CheckSignalThresholdMap(ThresholdMap& table, bool upper);
    // Reports value under signalId when it left its band or its period ran
    // out; settingId names the AO setting to copy when signalId has none.
    // (It hides the host's two-argument form, which is called qualified.)
    bool CheckAOReport(const std::string& settingId, const std::string& signalId, float value);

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
    // Guards the round's stamp (dataReady_, updateTime_, the record's time
    // bytes, roundSerial_) and the record a restore copies in, for readers on
    // other threads. Kept apart from jsonMutex_, which is held across the
    // host's check callbacks, so that a value query made from inside such a
    // callback cannot deadlock. Order: jsonMutex_ first.
    mutable std::mutex stampMutex_;
    // b_mode_ for readers that must not wait on jsonMutex_ (command 320, also
    // from inside a check callback). InitSetting stores every mode it reads
    // here, after b_mode_.
    std::atomic<int> sharedMode_{1};
    // The thread that holds jsonMutex_ for the round's checks, while it holds
    // it; no thread otherwise. Tells a call made from inside a host check
    // callback, on that same thread, which must not take the lock again.
    std::atomic<std::thread::id> checksThread_{};
    // Number of the last completed round (a restore included); stampMutex_.
    std::uint64_t roundSerial_ = 0;
    // Round number that jsonData_ was last built for; jsonMutex_.
    std::uint64_t builtSerial_ = 0;

    // b_mode_, read under jsonMutex_ (InitSetting writes it under the lock);
    // for round completion, which does not hold the lock when it reads it.
    int CurrentMode();
    // b_mode_ without the lock, for any thread at any time.
    int SharedMode() const { return sharedMode_.load(std::memory_order_acquire); }
    // Whether this thread is inside the round's checks, that is, holds
    // jsonMutex_ while the host's check callbacks run. Only this thread ever
    // stores its own id, so reading it back is exact; any other value
    // (another thread's id or none) means not here.
    bool InsideRoundChecks() const
    {
        return checksThread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // From inside the round's checks an operation that would wait on
    // jsonMutex_, or change what the checks walk, is refused: logs the
    // refusal and returns true.
    bool RefusedInsideRoundChecks(const char* operation);

private:
    // Mode 1 round check of every AI-table signal; jsonMutex_ held.
    void CheckAiSignalMap();

    unsigned char* RecordBytes() { return reinterpret_cast<unsigned char*>(&data_); }
};

#include "round_checks_lock.h"
#include "settings_loading.h"
#include "settings_file.h"
#include "alarm_id_setting.h"
#include "threshold_setting.h"
#include "round_done.h"
#include "threshold_map_check.h"
#include "ao_report_check.h"
#include "cache_restore.h"
