// UniDataDevice::RoundDone: closes a poll round. Stamps and publishes the
// record, resets the serial state, runs the checks of the current mode
// (mode 1: every AI-table signal; mode 5: the four threshold tables), hands
// the host's rule values to its batch check, stores the record as history
// and empties the rule values.
#pragma once

#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "log_line.h"
#include "round_checks_lock.h"
#include "uni_data_device.h"

template <typename Record, typename Base, int kDataId>
void UniDataDevice<Record, Base, kDataId>::RoundDone()
{
    // A round completed from inside this round's checks (a restore, a reply
    // or a direct call from a host callback) would wait on the lock the
    // checks hold.
    if (RefusedInsideRoundChecks("RoundDone")) {
        return;
    }
    {
        // The snapshot builder and the value query may run on other threads:
        // they see the flag, the time and the record's stamp change together,
        // and the replies stored before them.
        std::lock_guard<std::mutex> lock(stampMutex_);
        this->dataReady_ = true;
        this->updateTime_ = boost::posix_time::second_clock::local_time();
        const ttime_t stamp = get_ttime(this->updateTime_);
        std::memcpy(RecordBytes() + kUpdateTimeOffset, &stamp, sizeof stamp);
        // Each round gets its own number: two rounds in one second share the
        // update time, not the snapshot.
        ++roundSerial_;
    }

    this->SMDVDevice::SendSP(kDataId, RecordBytes(), kRecordSize, false);
    this->Reset();
    this->thresholdFlag_ = false;
    this->roundCompleted_ = 1;
    this->RunCheckThreshold();

    // GenJsonData takes jsonMutex_ itself, so it runs before the lock. The
    // lock notes this thread, so that the host's callbacks may call back.
    const int mode = CurrentMode();
    if (mode == 1) {
        this->GenJsonData();
        unidata::RoundChecksLock lock(jsonMutex_, checksThread_);
        CheckAiSignalMap();
    } else if (mode == 5) {
        this->GenJsonData();
        unidata::RoundChecksLock lock(jsonMutex_, checksThread_);
        CheckSignalThresholdMap(upThresholdMap_, true);
        CheckSignalThresholdMap(up2ThresholdMap_, true);
        CheckSignalThresholdMap(lowThresholdMap_, false);
        CheckSignalThresholdMap(low2ThresholdMap_, false);
    }

    unidata::LogLine("rvSize is ", this->ruleValues_.size());
    const bool batchChanged = this->SMDVDevice::DoBatchCheckThreshold(this->ruleValues_);
    this->thresholdFlag_ = this->thresholdFlag_ || batchChanged;
    this->SMDVDevice::SaveDeviceHistory(RecordBytes(), kRecordSize);
    this->ruleValues_.clear();
}

template <typename Record, typename Base, int kDataId>
int UniDataDevice<Record, Base, kDataId>::CurrentMode()
{
    std::lock_guard<std::mutex> lock(jsonMutex_);
    return b_mode_;
}

template <typename Record, typename Base, int kDataId>
void UniDataDevice<Record, Base, kDataId>::CheckAiSignalMap()
{
    for (const auto& entry : aiSignalMap_) {
        const std::string& signalId = entry.second.first;
        const std::string& name = entry.second.second;
        // The host's threshold and AO settings are keyed by the id with
        // positions 3 and 8 rewritten; an id too short for a position keeps
        // what it has.
        std::string settingId = signalId;
        if (settingId.size() > 3) {
            settingId[3] = '6';
        }
        if (settingId.size() > 8) {
            settingId[8] = '1';
        }
        // Inserting access: a key the snapshot lacks becomes a null member.
        const Json::Value& member = jsonData_[entry.first];
        if (member.isNull()) {
            continue;
        }
        // A text or structured member has no value to check; converting it
        // would throw and lose the rest of the round.
        if (!member.isNumeric() && !member.isBool()) {
            continue;
        }
        const float value = member.asFloat();
        this->SMDVDevice::CheckThreshold(settingId, name, value, 1);
        CheckAOReport(settingId, signalId, value);
    }
}
