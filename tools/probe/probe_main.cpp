// dds3366d-probe: a commissioning host for the dds3366d plug-in. It loads the
// plug-in, creates one device, and drives its poll rounds against a meter on
// a serial port, through a transparent serial server (RTU over TCP), a Modbus
// TCP gateway or the in-process simulated meter, showing what the device
// publishes, alarms and stores. It also lists the signals (--list-signals),
// checks settings files (--check-settings) and exports a history file as
// CSV (history export).
//
// Exit status: 0 when every attempted round completed (and every write was
// acknowledged), 1 when --check-settings found something, 3 when some rounds
// did not complete, 4 when the history failed to store a record (the probe
// stops at the first such round), 5 when the output could not be written (a
// closed pipe, a full disk), 2 for bad arguments or a setup failure.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>

#include <json/json.h>

#include "build_date.h"
#include "commission_commands.h"
#include "device_sink.h"
#include "history_export.h"
#include "history_store.h"
#include "line_config.h"
#include "meter_model.h"
#include "meter_line_codes.h"
#include "modbus_transport.h"
#include "no_reply_hint.h"
#include "plugin_lines.h"
#include "plugin_loader.h"
#include "probe_options.h"
#include "program_name.h"
#include "round_driver.h"
#include "round_output.h"
#include "settings_check.h"
#include "json_settings_file.h"
#include "setup_error.h"
#include "signal_list.h"
#include "simulated_transport.h"
#include "sp_modbus.h"
#include "stop_signal.h"

namespace {

constexpr int kExitFlagged = 1;
constexpr int kExitSetup = 2;
constexpr int kExitIncomplete = 3;
constexpr int kExitNotStored = 4;
constexpr int kExitOutputFailed = 5;

std::unique_ptr<hostlib::Transport> MakeTransport(const probe::ProbeOptions& o, const std::atomic<bool>& stop)
{
    if (!o.port.empty() || o.rtuTcp || o.tcp) {
        hostlib::LineConfig line;
        line.kind = !o.port.empty() ? hostlib::LineKind::Rtu
                    : o.rtuTcp      ? hostlib::LineKind::RtuOverTcp
                                    : hostlib::LineKind::ModbusTcp;
        line.port = o.port;
        line.address = o.rtuTcp ? *o.rtuTcp : o.tcp ? *o.tcp : tools::HostPort{};
        line.line = o.line;
        line.slave = o.slave;
        line.rs485 = o.rs485;
        line.timeoutMs = o.timeoutMs;
        line.guardMs = o.guardMs;
        line.quarantineMs = static_cast<int>(o.quarantineS * 1000.0 + 0.5);
        line.onEvent = [](const hostlib::LineEvent& e) { tools::Diagnostic(e.text); };
        line.awaitLate = true; // the probe asks one slave
        
        return hostlib::OpenLine(line, stop);
    }
    sim::MeterModel::Defaults d;
    d.slave = static_cast<uint8_t>(o.slave);
    return std::make_unique<hostlib::SimulatedTransport>(sim::MeterModel(d, sim::MeterModel::Clock::now()));
}

std::string PluginPath(const probe::ProbeOptions& o)
{
    const std::string path = o.plugin.empty() ? hostlib::DefaultPluginPath() : o.plugin;
    if (o.verbose) {
        tools::Diagnostic("plug-in " + path);
    }
    return path;
}

std::string WorkingDirectory()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string("?");
}

// The round output; once per run the hint when a round got no reply at all,
// or when every reply so far was garbled; and whenever a completed round's
// register 550 names other line settings than the probe's, what it names.
class ProbeReport : public hostlib::RoundReport {
public:
    ProbeReport(hostlib::RoundOutput& output, probe::AnswerWatch& watch, const probe::ProbeOptions& o)
        : output_(output), watch_(watch), hint_(probe::NoReplyHint(o)), garbledHint_(probe::GarbledHint(o)),
          slave_(o.slave)
    {
        if (!o.port.empty() || o.rtuTcp) {
            line_ = o.line;
        }
    }
    void Round(unsigned long number, const std::vector<unsigned char>& record, const Json::Value& values,
               const Json::Value& events, bool restored) override
    {
        watch_.Reset();
        output_.Round(number, record, values, events, restored);
        if (!restored) {
            CheckLineCode(record);
        }
    }
    void Abandoned(unsigned long number, hostlib::RoundEnd end, const std::string& reason) override
    {
        output_.Abandoned(number, end, reason);
        if (end == hostlib::RoundEnd::Timeout) {
            Hint();
        }
        GarbledHint();
        watch_.Reset();
    }
    void WriteOutcome(const std::string& command, const std::string& outcome) override
    {
        output_.WriteOutcome(command, outcome);
        if (outcome.rfind("no reply", 0) == 0) {
            Hint();
        }
        GarbledHint();
        watch_.Reset();
    }

private:
    void Hint()
    {
        if (!hinted_ && !hint_.empty() && watch_.Asked() && !watch_.Answered()) {
            hinted_ = true;
            tools::Diagnostic(hint_);
        }
    }
    void GarbledHint()
    {
        if (!garbledHinted_ && !garbledHint_.empty() && watch_.Garbled() > 0 && watch_.Sound() == 0) {
            garbledHinted_ = true;
            tools::Diagnostic(garbledHint_);
        }
    }
    // The record's comm_baud_parity (offset 54, little-endian) against the probe's line.
    void CheckLineCode(const std::vector<unsigned char>& record)
    {
        constexpr std::size_t kLineCodeOffset = 54;
        if (!line_ || record.size() < kLineCodeOffset + 2) {
            return;
        }
        const auto code = static_cast<uint16_t>(record[kLineCodeOffset] | record[kLineCodeOffset + 1] << 8);
        const std::string mismatch = tools::LineCodeMismatch(code, *line_);
        if (!mismatch.empty() && mismatch != reportedMismatch_) {
            tools::Diagnostic("slave " + std::to_string(slave_) + ": " + mismatch);
        }
        reportedMismatch_ = mismatch;
    }
    hostlib::RoundOutput& output_;
    probe::AnswerWatch& watch_;
    std::string hint_;
    std::string garbledHint_;
    int slave_;
    std::optional<tools::LineSettings> line_;
    std::string reportedMismatch_;
    bool hinted_ = false;
    bool garbledHinted_ = false;
};

int ListSignals()
{
    std::cout << probe::SignalList() << std::flush;
    return std::cout ? 0 : kExitOutputFailed;
}

int CheckSettingsFile(const probe::ProbeOptions& o)
{
    const Json::Value settings = hostlib::LoadSettingsFile(o.checkSettings);
    hostlib::SettingsCheck check = hostlib::CheckSettings(settings, o.dataId);

    // The same settings through the plug-in itself, in a device of its own.
    std::vector<std::string> lines;
    {
        hostlib::PluginLines capture([&lines, show = hostlib::PluginLineNotes(o.verbose)](const std::string& line) {
            lines.push_back(line);
            if (show) {
                show(line);
            }
        });
        try {
            hostlib::Plugin plugin(PluginPath(o));
            hostlib::DeviceSink sink;
            std::unique_ptr<SMDVDevice> device = plugin.CreateDevice();
            device->SetHostSink(&sink);
            device->SetDataId(o.dataId);
            try {
                const int rc = device->InitSetting(settings);
                if (rc != 0) {
                    check.problems.push_back("the plug-in refuses the settings (InitSetting gave " +
                                             std::to_string(rc) + ")");
                }
            } catch (const std::exception& e) {
                check.problems.push_back(std::string("the plug-in refuses the settings: ") + e.what());
            }
        } catch (const hostlib::SetupError& e) {
            check.notes.push_back(std::string("not tried with the plug-in: ") + e.what());
        }
    }
    // The file the plug-in itself picked must be the one shown.
    const std::string picked = "parse ini/yaml filename:";
    for (const auto& line : lines) {
        if (line.rfind(picked, 0) == 0 && line.substr(picked.size()) != check.iniFile) {
            check.problems.push_back("the plug-in picked \"" + line.substr(picked.size()) + "\", not \"" +
                                     check.iniFile + "\"");
        }
    }
    std::cout << "settings " << o.checkSettings << " for data id " << o.dataId << ", working directory "
              << WorkingDirectory() << "\n"
              << hostlib::CheckReport(check) << std::flush;
    if (!std::cout) {
        return kExitOutputFailed;
    }
    return check.problems.empty() ? 0 : kExitFlagged;
}

int ExportHistory(int argc, char** argv)
{
    probe::HistoryExportOptions options;
    if (!probe::ParseHistoryOptions(argc, argv, options)) {
        return 0;
    }
    const hostlib::HistoryReader reader(options.history);
    try {
        const probe::ExportCounts counts = probe::WriteHistoryCsv(reader, options, std::cout);
        tools::Diagnostic("exported " + std::to_string(counts.rows) + (counts.rows == 1 ? " record" : " records") +
                          (counts.skipped > 0 ? ", skipped " + std::to_string(counts.skipped) +
                                                    " that are not whole records"
                                              : std::string()));
    } catch (const hostlib::OutputError& e) {
        tools::Diagnostic(std::string(e.what()) + "; stopping");
        return kExitOutputFailed;
    }
    return 0;
}

int Run(const probe::ProbeOptions& o)
{
    // First of all: a reader that goes away while the plug-in is still being
    // set up (its lines reach standard output too) must end the run with a
    // failed write, not kill it with SIGPIPE.
    std::atomic<bool>& stop = tools::InstallStopSignals();
    // Before the plug-in is loaded: whatever it writes to standard output
    // from now on leaves the table and the JSON alone.
    // The plug-in's own lines: with -v on standard error, stamped; else dropped.
    hostlib::PluginLines pluginLines(hostlib::PluginLineNotes(o.verbose));
    hostlib::FileStreamBuf tableBuffer(pluginLines.Output());
    std::ostream table(&tableBuffer);
    std::FILE* json = o.json ? pluginLines.Output() : nullptr;

    hostlib::Plugin plugin(PluginPath(o));
    std::unique_ptr<hostlib::HistoryStore> history;
    if (!o.history.empty()) {
        hostlib::HistoryOptions options;
        options.flushMs = 0; // every record written at once (below)
        options.wal = false;
        options.notBefore = DDS_BUILD_EPOCH; // no record under a clock not set yet
        history = std::make_unique<hostlib::HistoryStore>(o.history, options);
    }
    hostlib::DeviceSink sink([&history](unsigned int dataId, const unsigned char* data, unsigned int length) {
        // Written at once: a record that cannot be stored stops the run with its own status.
        return !history || (history->Append(std::time(nullptr), dataId, data, length) && history->Flush());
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
        throw hostlib::SetupError(std::string("settings rejected by the plug-in: ") + e.what() +
                                  " (--check-settings " + (o.settings.empty() ? "FILE" : o.settings) +
                                  " tells more)");
    }
    if (rc != 0) {
        throw hostlib::SetupError("settings rejected by the plug-in (InitSetting gave " + std::to_string(rc) + ")");
    }

    std::unique_ptr<hostlib::Transport> transport = MakeTransport(o, stop);
    probe::AnswerWatch watch(*transport);
    hostlib::RoundOutputOptions outputOptions;
    outputOptions.level = o.quiet     ? hostlib::RoundOutputOptions::Level::Quiet
                          : o.verbose ? hostlib::RoundOutputOptions::Level::Verbose
                                      : hostlib::RoundOutputOptions::Level::Normal;
    outputOptions.raw = o.raw;
    outputOptions.beforeOutput = [&pluginLines] { pluginLines.Drain(); };
    hostlib::RoundOutput output(table, json, outputOptions);
    ProbeReport report(output, watch, o);
    hostlib::RoundDriver prober(*modbus, sink, watch, report, stop);
    if (!o.port.empty() || o.rtuTcp) {
        // On an RTU line the meter's comm address is the slave address asked.
        prober.CheckAddress(o.slave);
    }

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

    pluginLines.Drain();
    const auto& c = prober.Counts();
    std::string summary = "attempted " + std::to_string(c.attempted) + ", completed " + std::to_string(c.completed) +
                          ", timeouts " + std::to_string(c.timeouts) + ", errors " + std::to_string(c.errors);
    if (c.notStored > 0) {
        summary += ", not stored " + std::to_string(c.notStored);
    }
    tools::Diagnostic(summary + (stop.load() ? " (interrupted)" : ""));
    device.reset();
    if (std::fflush(pluginLines.Output()) != 0 && !outputFailed) {
        tools::Diagnostic(std::string("standard output: ") + std::strerror(errno));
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
    try {
        if (argc >= 2 && std::strcmp(argv[1], "history") == 0) {
            return ExportHistory(argc - 1, argv + 1);
        }
        if (argc >= 2 && probe::IsCommissionCommand(argv[1])) {
            return probe::RunCommissionCommand(argc - 1, argv + 1);
        }
        probe::ProbeOptions options;
        if (!probe::ParseProbeOptions(argc, argv, options)) {
            return 0;
        }
        if (options.listSignals) {
            return ListSignals();
        }
        if (!options.checkSettings.empty()) {
            return CheckSettingsFile(options);
        }
        return Run(options);
    } catch (const std::exception& e) {
        tools::Diagnostic(e.what());
        return kExitSetup;
    }
}
