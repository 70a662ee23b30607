// dds3366d-probe: a commissioning host for the dds3366d plug-in. It loads the
// plug-in, creates one device, and drives its poll rounds against a meter on
// a serial port, through a transparent serial server (RTU over TCP), a Modbus
// TCP gateway or the in-process simulated meter, showing what the device
// publishes, alarms and stores.
//
// Exit status: 0 when every attempted round completed (and every write was
// acknowledged), 3 when some did not, 4 when the history failed to store a
// record (the probe stops at the first such round), 5 when the output could
// not be written (a closed pipe, a full disk), 2 for bad arguments or a
// setup failure.
#include <atomic>
#include <ctime>
#include <iostream>
#include <memory>

#include <json/json.h>

#include "device_sink.h"
#include "history_store.h"
#include "json_channel.h"
#include "meter_model.h"
#include "modbus_transport.h"
#include "plugin_loader.h"
#include "probe_options.h"
#include "program_name.h"
#include "round_driver.h"
#include "round_output.h"
#include "settings_file.h"
#include "setup_error.h"
#include "simulated_transport.h"
#include "sp_modbus.h"
#include "stop_signal.h"

namespace {

constexpr int kExitSetup = 2;
constexpr int kExitIncomplete = 3;
constexpr int kExitNotStored = 4;
constexpr int kExitOutputFailed = 5;

std::unique_ptr<hostlib::Transport> MakeTransport(const probe::ProbeOptions& o, const std::atomic<bool>& stop)
{
    const int guard = o.guardMs < 0 ? hostlib::kDefaultGuardMs : o.guardMs;
    if (!o.port.empty()) {
        hostlib::RtuSettings s;
        s.port = o.port;
        s.line = o.line;
        s.slave = o.slave;
        s.rs485 = o.rs485;
        s.timeoutMs = o.timeoutMs;
        s.guardMs = guard;
        s.stop = &stop;
        return hostlib::OpenRtu(s);
    }
    if (o.rtuTcp) {
        hostlib::RtuOverTcpSettings s;
        s.endpoint.address = *o.rtuTcp;
        s.line = o.line;
        s.slave = o.slave;
        s.timeoutMs = o.timeoutMs;
        s.guardMs = guard;
        s.stop = &stop;
        return hostlib::OpenRtuOverTcp(s);
    }
    if (o.tcp) {
        hostlib::ModbusTcpSettings s;
        s.endpoint.address = *o.tcp;
        s.unit = o.slave;
        s.timeoutMs = o.timeoutMs;
        s.stop = &stop;
        return hostlib::OpenModbusTcp(s);
    }
    sim::MeterModel::Defaults d;
    d.slave = static_cast<uint8_t>(o.slave);
    return std::make_unique<hostlib::SimulatedTransport>(sim::MeterModel(d, sim::MeterModel::Clock::now()));
}

int Run(const probe::ProbeOptions& o)
{
    std::FILE* json = o.json ? hostlib::SplitStandardOutputForJson() : nullptr;

    const std::string pluginPath = o.plugin.empty() ? hostlib::DefaultPluginPath() : o.plugin;
    hostlib::Plugin plugin(pluginPath);
    if (o.verbose) {
        tools::Diagnostic("plug-in " + pluginPath);
    }
    std::unique_ptr<hostlib::HistoryStore> history;
    if (!o.history.empty()) {
        history = std::make_unique<hostlib::HistoryStore>(o.history);
    }
    hostlib::DeviceSink sink([&history](unsigned int dataId, const unsigned char* data, unsigned int length) {
        return !history || history->Append(std::time(nullptr), dataId, data, length);
    });

    std::unique_ptr<SMDVDevice> device = plugin.CreateDevice();
    auto* modbus = dynamic_cast<SPModbus*>(device.get());
    if (modbus == nullptr) {
        throw hostlib::SetupError("the plug-in's device is not a Modbus device");
    }
    device->SetHostSink(&sink);
    device->SetDataId(o.dataId);

    const Json::Value settings = o.settings.empty() ? Json::Value(Json::objectValue)
                                                    : hostlib::LoadSettingsFile(o.settings);
    int rc = 0;
    try {
        rc = device->InitSetting(settings);
    } catch (const std::exception& e) {
        throw hostlib::SetupError(std::string("settings rejected by the plug-in: ") + e.what());
    }
    if (rc != 0) {
        throw hostlib::SetupError("settings rejected by the plug-in (InitSetting gave " + std::to_string(rc) + ")");
    }

    std::atomic<bool>& stop = tools::InstallStopSignals();
    std::unique_ptr<hostlib::Transport> transport = MakeTransport(o, stop);
    hostlib::RoundOutput output(std::cout, json);
    hostlib::RoundDriver prober(*modbus, sink, *transport, output, stop);

    bool writesAcknowledged = true;
    bool outputFailed = false;
    try {
        bool storing = true;
        if (history) {
            if (const auto record = history->Latest(o.dataId)) {
                prober.Restore(*record);
                storing = prober.Counts().notStored == 0;
            }
        }
        for (const auto& w : o.writes) {
            if (stop.load()) {
                break;
            }
            writesAcknowledged = prober.Write(w) == hostlib::WriteOutcome::Acknowledged && writesAcknowledged;
        }
        if (o.poll && storing) {
            prober.RunRounds(o.rounds, o.interval);
        }
    } catch (const hostlib::OutputError& e) {
        tools::Diagnostic(std::string(e.what()) + "; stopping");
        outputFailed = true;
    }

    const auto& c = prober.Counts();
    std::string summary = "attempted " + std::to_string(c.attempted) + ", completed " + std::to_string(c.completed) +
                          ", timeouts " + std::to_string(c.timeouts) + ", errors " + std::to_string(c.errors);
    if (c.notStored > 0) {
        summary += ", not stored " + std::to_string(c.notStored);
    }
    tools::Diagnostic(summary + (stop.load() ? " (interrupted)" : ""));
    device.reset();
    if (json != nullptr && std::fclose(json) != 0 && !outputFailed) {
        tools::Diagnostic("standard output: write failed");
        outputFailed = true;
    }
    if (outputFailed) {
        return kExitOutputFailed;
    }
    if (c.notStored > 0) {
        return kExitNotStored;
    }
    return (c.completed == c.attempted && writesAcknowledged) ? 0 : kExitIncomplete;
}

} // namespace

int main(int argc, char** argv)
{
    tools::SetProgramName("dds3366d-probe");
    probe::ProbeOptions options;
    try {
        if (!probe::ParseProbeOptions(argc, argv, options)) {
            return 0;
        }
        return Run(options);
    } catch (const std::exception& e) {
        tools::Diagnostic(e.what());
        return kExitSetup;
    }
}
