// dds3366d-probe: a commissioning host for the dds3366d plug-in. It loads the
// plug-in, creates one device, and drives its poll rounds against a meter on
// a serial port, a Modbus TCP gateway or the in-process simulated meter,
// showing what the device publishes, alarms and stores.
//
// Exit status: 0 when every attempted round completed (and every write was
// acknowledged), 3 when some did not, 2 for bad arguments or a setup failure.
#include <atomic>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "history_store.h"
#include "json_channel.h"
#include "meter_model.h"
#include "modbus_transport.h"
#include "plugin_loader.h"
#include "probe_options.h"
#include "device_sink.h"
#include "round_driver.h"
#include "round_output.h"
#include "setup_error.h"
#include "simulated_transport.h"
#include "sp_modbus.h"
#include "stop_signal.h"

namespace {

constexpr int kExitIncomplete = 3;
constexpr int kExitSetup = 2;

Json::Value LoadSettings(const std::string& path)
{
    if (path.empty()) {
        return Json::Value(Json::objectValue);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw hostlib::SetupError("cannot read settings " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value settings;
    std::string errors;
    if (!reader->parse(s.data(), s.data() + s.size(), &settings, &errors)) {
        throw hostlib::SetupError("settings " + path + " are not valid JSON: " + errors.substr(0, errors.find('\n')));
    }
    return settings;
}

std::unique_ptr<hostlib::Transport> MakeTransport(const probe::ProbeOptions& o)
{
    if (!o.port.empty()) {
        return hostlib::ModbusTransport::Rtu({o.port, o.line, o.slave, o.rs485}, o.timeoutMs);
    }
    if (o.tcp) {
        return hostlib::ModbusTransport::Tcp(*o.tcp, o.slave, o.timeoutMs);
    }
    sim::MeterModel::Defaults d;
    d.slave = static_cast<uint8_t>(o.slave);
    return std::make_unique<hostlib::SimulatedTransport>(sim::MeterModel(d, sim::MeterModel::Clock::now()));
}

int Run(const probe::ProbeOptions& o)
{
    std::FILE* json = o.json ? hostlib::SplitStandardOutputForJson() : nullptr;

    hostlib::Plugin plugin(o.plugin.empty() ? hostlib::DefaultPluginPath() : o.plugin);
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

    const Json::Value settings = LoadSettings(o.settings);
    int rc = 0;
    try {
        rc = device->InitSetting(settings);
    } catch (const std::exception& e) {
        throw hostlib::SetupError(std::string("settings rejected by the plug-in: ") + e.what());
    }
    if (rc != 0) {
        throw hostlib::SetupError("settings rejected by the plug-in (InitSetting gave " + std::to_string(rc) + ")");
    }

    std::unique_ptr<hostlib::Transport> transport = MakeTransport(o);
    hostlib::RoundOutput output(std::cout, json);
    std::atomic<bool>& stop = tools::InstallStopSignals();
    hostlib::RoundDriver prober(*modbus, sink, *transport, output, stop);

    if (history) {
        if (const auto record = history->Latest()) {
            prober.Restore(*record);
        }
    }
    bool writesAcknowledged = true;
    for (const auto& w : o.writes) {
        if (stop.load()) {
            break;
        }
        writesAcknowledged = prober.Write(w) == hostlib::WriteOutcome::Acknowledged && writesAcknowledged;
    }
    if (o.poll) {
        prober.RunRounds(o.rounds, o.interval);
    }

    const auto& c = prober.Counts();
    std::cerr << "dds3366d-probe: attempted " << c.attempted << ", completed " << c.completed << ", timeouts "
              << c.timeouts << ", errors " << c.errors << (stop.load() ? " (interrupted)" : "") << std::endl;
    device.reset();
    if (json != nullptr) {
        std::fclose(json);
    }
    return (c.completed == c.attempted && writesAcknowledged) ? 0 : kExitIncomplete;
}

} // namespace

int main(int argc, char** argv)
{
    probe::ProbeOptions options;
    try {
        if (!probe::ParseProbeOptions(argc, argv, options)) {
            return 0;
        }
        return Run(options);
    } catch (const std::exception& e) {
        std::cerr << "dds3366d-probe: " << e.what() << std::endl;
        return kExitSetup;
    }
}
