// One meter of a bus: its own device from the plug-in with its own host seam,
// settings and data id, its view of the shared line (its slave address,
// retries, block reads if asked for) and its round driver and report.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "block_read_transport.h"
#include "bus_schedule.h"
#include "collector_config.h"
#include "device_setup.h"
#include "device_sink.h"
#include "meter_report.h"
#include "retrying_transport.h"
#include "round_driver.h"
#include "settings_check.h"
#include "slave_transport.h"

namespace hostlib {
class Plugin;
}

namespace collect {

// Where a meter's stored records go and where its latest one comes from.
struct HistoryAccess {
    std::function<bool(std::time_t, unsigned int dataId, const unsigned char*, unsigned int)> append;
    std::function<std::optional<std::string>(unsigned int dataId)> latest;
};

class MeterPoller {
public:
    // Throws hostlib::SetupError (settings unreadable or refused). `history`
    // members may be empty: no history. `exports` may be null: none.
    MeterPoller(hostlib::Plugin& plugin, const MeterConfig& meter, const BusConfig& bus, hostlib::Transport& line,
                HistoryAccess history, LineWriter* lines, const std::atomic<bool>& stop,
                hostlib::ExportSink* exports = nullptr);
    ~MeterPoller();
    MeterPoller(const MeterPoller&) = delete;
    MeterPoller& operator=(const MeterPoller&) = delete;

    // Hands the meter's latest stored record to its device, if there is one.
    void Restore();
    // One round on the line. A round that completed there is held
    // (Holding()) until Finish() gives the line's verdict on it, so that the
    // bus's next exchange watches the window past its last reply.
    hostlib::RoundEnd Poll();
    bool Holding() const { return driver_->Holding(); }
    hostlib::RoundEnd Finish() { return driver_->FinishRound(); }

    // An offline meter's round is a single try: no retries until it answers.
    void Offline(int failures, double nextPollS);
    void Online();
    // A second device answers at this meter's address.
    void TwoDevices(const std::string& reason) { report_.TwoDevices(reason); }

    const MeterConfig& Config() const { return config_; }
    // The check of its settings at start; each problem was noted as a warning.
    const hostlib::SettingsCheck& SettingsChecked() const { return settingsCheck_; }
    const PollPolicy& Policy() const { return policy_; }
    const hostlib::RoundCounts& Counts() const { return driver_->Counts(); }
    const hostlib::RetryCounts& Retries() const { return retrying_.Counts(); }
    unsigned long OfflineTimes() const { return offlineTimes_; }
    bool IsOnline() const { return online_; }
    bool BlockReads() const { return block_ != nullptr && !block_->FellBack(); }
    // "meter m1 (bus b, slave 2, data id 12): attempted ..., completed ..., ..."
    std::string Summary() const;

private:
    MeterConfig config_;
    std::string bus_;
    PollPolicy policy_;
    int retries_;
    HistoryAccess history_;
    MeterReport report_;
    hostlib::DeviceSink sink_;
    SlaveTransport addressed_;
    hostlib::RetryingTransport retrying_;
    std::unique_ptr<hostlib::BlockReadTransport> block_;
    hostlib::SettingsCheck settingsCheck_;
    hostlib::ConfiguredDevice device_;
    std::unique_ptr<hostlib::RoundDriver> driver_;
    unsigned long round_ = 0;
    unsigned long offlineTimes_ = 0;
    bool online_ = true;
};

} // namespace collect
