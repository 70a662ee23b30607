// The collector's command line: the configuration file (with --config or as
// the one argument), an override of its JSON output, and a run time limit.
#pragma once

#include <optional>
#include <string>

#include "usage_error.h"

namespace collect {

struct CollectOptions {
    std::string config;
    std::optional<std::string> json; // replaces the configuration's "json": "-" or a file
    double durationS = 0;            // stop after this many seconds; 0: at SIGINT or SIGTERM
    bool verbose = false;            // the loaded plug-in file and the plug-in's lines, stamped, on standard error
};

// False when --help or --version was printed. Throws tools::UsageError with
// a one-line reason.
bool ParseCollectOptions(int argc, char** argv, CollectOptions& options);

} // namespace collect
