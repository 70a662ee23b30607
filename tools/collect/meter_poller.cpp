/*
 * Stacks one meter's view of the shared line: addressed_ over the line, retrying_ over that, and
 * block_ on top if asked for. The driver runs rounds of the plug-in's device through the topmost
 * one and tells report_ how they went, while records from the device pass through sink_ to the
 * history. Poll starts a round, and a held one is ended by Finish. Offline and Online switch the
 * retries between none and the configured number.
 */
#include "meter_poller.h"

#include <ctime>

#include "plugin_loader.h"
#include "json_settings_file.h"
#include "note.h"
#include "setup_error.h"
#include "smd_v_device.h"

namespace collect {

// A negative meter.retries means the bus's number: -1 with a bus value of 2 gives 2, while 0 stays
// 0. retries_ must be initialised before retrying_, which is built from it.
MeterPoller::MeterPoller(hostlib::Plugin& plugin, const MeterConfig& meter, const BusConfig& bus,
                         hostlib::Transport& line, HistoryAccess history, LineWriter* lines,
                         const std::atomic<bool>& stop, hostlib::ExportSink* exports)
    : config_(meter),
      bus_(bus.name),
      policy_{meter.interval, bus.backoffMaxS, bus.offlineAfter},
      retries_(meter.retries >= 0 ? meter.retries : bus.retries),
      history_(std::move(history)),
      report_(MeterIdentity{meter.name, bus.name, meter.slave, meter.dataId, meter.interval, meter.clockDriftLimitS},
              lines, exports),
      sink_([this](unsigned int dataId, const unsigned char* data, unsigned int length) {
          // Without a history the sink answers true, so the record does not look like a failed
          // store.
          return !history_.append || history_.append(std::time(nullptr), dataId, data, length);
      }),
      addressed_(line, meter.slave),
      retrying_(addressed_, retries_)
{
    if (meter.blockReads) {
        block_ = std::make_unique<hostlib::BlockReadTransport>(
            retrying_, hostlib::MeterSpans(), [this](const std::string& reason) { report_.BlockReadsOff(reason); });
    }
    try {
        const Json::Value settings = meter.settings.empty() ? Json::Value(Json::objectValue)
                                                            : hostlib::LoadSettingsFile(meter.settings);
        // What the device would ignore or misread is told before it starts.
        settingsCheck_ = hostlib::CheckSettings(settings, meter.dataId);
        // Problems are only warned about; the device is still created with these settings, and may
        // yet refuse them by a SetupError.
        for (const auto& problem : settingsCheck_.problems) {
            Note("warning: meter " + meter.name + ": settings " + (meter.settings.empty() ? "{}" : meter.settings) +
                 ": " + problem);
        }
        device_ = hostlib::CreateConfiguredDevice(plugin, sink_, meter.dataId, settings);
    } catch (const hostlib::SetupError& e) {
        const std::string what = "meter " + meter.name + ": " + e.what();
        throw hostlib::SetupError(meter.settingsWhere.empty() ? what : meter.settingsWhere + ": " + what);
    }
    // The cast gives both branches one type; without it the conditional would not compile.
    hostlib::Transport& transport = block_ ? static_cast<hostlib::Transport&>(*block_) : retrying_;
    driver_ = std::make_unique<hostlib::RoundDriver>(*device_.modbus, sink_, transport, report_, stop);
    if (bus.kind != BusKind::Tcp) {
        // On an RTU line the meter's comm address is the slave address asked.
        driver_->CheckAddress(meter.slave);
    }
}

MeterPoller::~MeterPoller()
{
    // The driver refers to the device's modbus side, so it goes first. The device follows while
    // the sink it was created with still exists.
    driver_.reset();
    device_.device.reset();
}

void MeterPoller::Restore()
{
    if (!history_.latest) {
        return;
    }
    if (const auto record = history_.latest(config_.dataId)) {
        driver_->Restore(*record);
    }
}

hostlib::RoundEnd MeterPoller::Poll()
{
    if (block_) {
        block_->BeginRound();
    }
    // The counter runs over the poller's whole life, so the round's share is the difference: 40
    // before and 43 after report 3.
    const unsigned long retriesBefore = retrying_.Counts().retries;
    const hostlib::RoundEnd end = driver_->StartRound(++round_);
    report_.Retried(retrying_.Counts().retries - retriesBefore);
    return end;
}

void MeterPoller::Offline(int failures, double nextPollS)
{
    online_ = false;
    ++offlineTimes_;
    retrying_.SetRetries(0);
    report_.Offline(failures, nextPollS);
}

void MeterPoller::Online()
{
    online_ = true;
    // Undoes the 0 set by Offline, from the number worked out in the constructor.
    retrying_.SetRetries(retries_);
    report_.Online();
}

std::string MeterPoller::Summary() const
{
    const auto& c = Counts();
    std::string s = "meter " + config_.name + " (bus " + bus_ + ", slave " + std::to_string(config_.slave) +
                    ", data id " + std::to_string(config_.dataId) + "): attempted " + std::to_string(c.attempted) +
                    ", completed " + std::to_string(c.completed) + ", timeouts " + std::to_string(c.timeouts) +
                    ", errors " + std::to_string(c.errors) + ", retries " + std::to_string(Retries().retries) +
                    " (recovered " + std::to_string(Retries().recovered) + "), offline " +
                    std::to_string(offlineTimes_) + " times, " + (online_ ? "online" : "offline");
    // Appears only when something was lost, so its absence means no record failed to be stored.
    if (c.notStored > 0) {
        s += ", not stored " + std::to_string(c.notStored);
    }
    if (block_) {
        s += block_->FellBack() ? ", block reads refused" : ", block reads";
    }
    return s;
}

} // namespace collect
