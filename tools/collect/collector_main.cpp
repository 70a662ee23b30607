// dds3366d-collect: the site collector. It reads its configuration, loads the
// plug-in once, makes every meter of every bus a device of its own, and polls
// each bus from a thread of its own until SIGINT or SIGTERM; then it prints a
// summary per meter on standard error.
//
// Exit status: 0 after a clean stop, 2 for a bad command line, a bad
// configuration or a setup failure (the reason in one line).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "bus_transport.h"
#include "collector.h"
#include "collector_config_file.h"
#include "collector_options.h"
#include "line_writer.h"
#include "note.h"
#include "plugin_lines.h"
#include "plugin_loader.h"
#include "program_name.h"
#include "setup_error.h"
#include "stop_signal.h"

namespace {

constexpr int kExitSetup = 2;
// A bus failed and could not be started again.
constexpr int kExitBusFailed = 3;

// The stream of the JSON lines, or null for none; `out` is the real
// standard output.
std::FILE* OpenJson(const std::string& target, std::FILE* out)
{
    if (target.empty()) {
        return nullptr;
    }
    if (target == "-") {
        return out;
    }
    std::FILE* f = std::fopen(target.c_str(), "a");
    if (f == nullptr) {
        throw hostlib::SetupError("cannot open the JSON output " + target + ": " + std::strerror(errno));
    }
    return f;
}

int Run(const collect::CollectOptions& options)
{
    collect::CollectorConfig config = collect::LoadCollectorConfig(options.config);
    if (options.json) {
        config.json = *options.json;
    }
    if (config.plugin.empty()) {
        config.plugin = hostlib::DefaultPluginPath();
    }
    if (options.verbose) {
        collect::Note("plug-in " + config.plugin);
    }
    // Before the plug-in is loaded: its own lines ("rvSize is 0") never
    // reach standard output, which carries only the JSON lines (if any).
    hostlib::PluginLines pluginLines(hostlib::PluginLineNotes(options.verbose));
    std::FILE* json = nullptr;
    try {
        json = OpenJson(config.json, pluginLines.Output());
    } catch (const hostlib::SetupError& e) {
        throw hostlib::SetupError(options.json ? std::string(e.what()) : collect::AtKey(config, "json", e.what()));
    }
    std::unique_ptr<collect::LineWriter> lines;
    if (json != nullptr) {
        lines = std::make_unique<collect::LineWriter>(json);
    }
    std::atomic<bool>& stop = tools::InstallStopSignals();
    int status = 0;
    {
        collect::Collector collector(config, lines.get(), collect::OpenBusTransport);
        if (!collector.Run(stop, options.durationS)) {
            status = kExitBusFailed;
        }
        for (const auto& line : collector.Summary()) {
            collect::Note(line);
        }
    }
    if (json != nullptr && json != pluginLines.Output()) {
        std::fclose(json);
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    tools::SetProgramName("dds3366d-collect");
    collect::CollectOptions options;
    try {
        if (!collect::ParseCollectOptions(argc, argv, options)) {
            return 0;
        }
        return Run(options);
    } catch (const std::exception& e) {
        collect::Note(e.what());
        return kExitSetup;
    }
}
