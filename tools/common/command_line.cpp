#include "command_line.h"

#include <iostream>

namespace tools {

void AddLineOptions(CLI::App& app, std::string& port, LineOptionTexts& texts, LineSettings& line,
                    const std::string& portHelp, const std::string& tcpHelp)
{
    auto* portOpt = app.add_option("--port", port, portHelp);
    auto* tcpOpt = app.add_option("--tcp", texts.tcp, tcpHelp);
    portOpt->excludes(tcpOpt);
    app.add_option("--baud", line.baud, "baud rate (default 9600)")->check(CLI::Range(50, 4000000));
    app.add_option("--parity", texts.parity, "none, even or odd (default none)")
        ->check(CLI::IsMember({"none", "even", "odd"}));
    app.add_option("--stop-bits", line.stopBits, "1 or 2 (default 1)")->check(CLI::IsMember({1, 2}));
}

bool ParseCommandLine(CLI::App& app, int argc, char** argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return false;
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    return true;
}

} // namespace tools
