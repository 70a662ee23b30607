// Command-line pieces shared by the probe and the simulator: the serial line
// and TCP options, and parsing that turns every CLI11 error into one clear
// UsageError.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "line_timing.h"
#include "usage_error.h"

namespace tools {

// Texts of the line options, converted after parsing.
struct LineOptionTexts {
    std::string tcp;
    std::string parity = "none";
};

// --port and --tcp (which exclude each other), --baud, --parity, --stop-bits.
void AddLineOptions(CLI::App& app, std::string& port, LineOptionTexts& texts, LineSettings& line,
                    const std::string& portHelp, const std::string& tcpHelp);

// Parses the command line. False when --help was printed; a parse error
// throws UsageError with CLI11's one-line reason.
bool ParseCommandLine(CLI::App& app, int argc, char** argv);

} // namespace tools
