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
    std::string rtuTcp; // --rtu-tcp, where a front-end offers it
};

// --port and --tcp (which exclude each other), --baud, --parity, --stop-bits.
void AddLineOptions(CLI::App& app, std::string& port, LineOptionTexts& texts, LineSettings& line,
                    const std::string& portHelp, const std::string& tcpHelp);

// --rtu-tcp HOST:PORT (raw RTU frames through a transparent serial server),
// excluding --port and --tcp; call after AddLineOptions.
void AddRtuOverTcpOption(CLI::App& app, LineOptionTexts& texts, const std::string& help);

// Checks of number options that give readable bounds in their message
// ("must be a whole number from 0 to 4294967295"). A real number must be
// finite: nan and inf are refused.
CLI::Validator WholeNumberFrom(unsigned long long min, unsigned long long max);
CLI::Validator NumberFrom(double min, double max);

// --version, printing "PROGRAM VERSION" (the project's version).
void AddVersionFlag(CLI::App& app, const std::string& program);

// Parses the command line. False when --help or --version was printed; a
// parse error throws UsageError with CLI11's one-line reason, an unknown
// option with the closest known one ("unknown option --slav (did you mean
// --slave?)").
bool ParseCommandLine(CLI::App& app, int argc, char** argv);

} // namespace tools
