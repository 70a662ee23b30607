/*
 * Parses the arguments with CLI11 straight into the caller's options, except for the positional
 * file and --json, which go through locals because they need a check afterwards. Missing or empty
 * values end in a UsageError.
 */
#include "collector_options.h"

#include "command_line.h"

namespace collect {

bool ParseCollectOptions(int argc, char** argv, CollectOptions& o)
{
    CLI::App app{"dds3366d-collect: polls the DDS3366D meters of a site's buses through the dds3366d plug-in",
                 "dds3366d-collect"};
    std::string positional;
    auto* config = app.add_option("--config", o.config, "the site's TOML configuration file");
    auto* file = app.add_option("file", positional, "the configuration file, as with --config");
    // Giving both forms is refused by the parser, so the positional below never overrides a
    // --config.
    config->excludes(file);
    std::string json;
    auto* jsonOpt = app.add_option("--json", json,
                                   "JSON lines to \"-\" (standard output) or to a file, instead of the "
                                   "configuration's json");
    app.add_option("--duration", o.durationS, "stop after this many seconds (default: at SIGINT or SIGTERM)")
        ->check(tools::NumberFrom(0, 1e9));
    app.add_flag("-v,--verbose", o.verbose,
                 "name the loaded plug-in file, and show the plug-in's own lines with a time stamp, on "
                 "standard error (else they are dropped)");
    tools::AddVersionFlag(app, "dds3366d-collect");
    if (!tools::ParseCommandLine(app, argc, argv)) {
        return false;
    }
    if (!positional.empty()) {
        o.config = positional;
    }
    if (o.config.empty()) {
        throw tools::UsageError("give the configuration file: --config FILE");
    }
    // The count tells an absent option from an empty one: without --json, o.json stays unset and
    // the configuration's value holds, while --json "" is refused.
    if (jsonOpt->count() > 0) {
        if (json.empty()) {
            throw tools::UsageError("--json needs \"-\" or a file");
        }
        o.json = json;
    }
    return true;
}

} // namespace collect
