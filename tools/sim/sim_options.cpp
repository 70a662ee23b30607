#include "sim_options.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace sim {

bool ParseSimOptions(int argc, char** argv, SimOptions& o)
{
    CLI::App app{"dds3366d-sim: a DDS3366D energy meter as a Modbus slave", "dds3366d-sim"};
    std::string tcp;
    std::string parity = "none";
    auto* port = app.add_option("--port", o.port, "serial device to serve on (for example one end of a socat pty pair)");
    auto* tcpOpt = app.add_option("--tcp", tcp, "serve Modbus TCP on HOST:PORT (port 0: any free port)");
    port->excludes(tcpOpt);
    app.add_option("--baud", o.line.baud, "baud rate (default 9600)")->check(CLI::Range(50, 4000000));
    app.add_option("--parity", parity, "none, even or odd (default none)")
        ->check(CLI::IsMember({"none", "even", "odd"}));
    app.add_option("--stop-bits", o.line.stopBits, "1 or 2 (default 1)")->check(CLI::IsMember({1, 2}));
    app.add_option("--slave", o.slave, "slave address (default 1)")->check(CLI::Range(1, 247));
    app.add_option("--profile", o.profile, "JSON file of fixed raw register values by address");
    app.add_option("--drop", o.drop, "probability of leaving a request unanswered")->check(CLI::Range(0.0, 1.0));
    app.add_option("--corrupt", o.corrupt, "probability of a reply with a bad CRC")->check(CLI::Range(0.0, 1.0));
    app.add_option("--delay", o.delayMs, "milliseconds to wait before each reply")->check(CLI::Range(0, 60000));
    auto* seed = app.add_option("--seed", o.seed, "seed of the fault injection and the noise")
                     ->check(CLI::NonNegativeNumber);
    app.add_option("--requests", o.requests, "exit after answering this many requests (default: run until killed)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--wire-time", o.wireTime,
                 "wait the 3.5-character silence and each reply's transmission time at the line settings");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return false;
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    if (o.port.empty() && tcp.empty()) {
        throw UsageError("give --port DEVICE or --tcp HOST:PORT");
    }
    if (!tcp.empty()) {
        o.tcp = tools::ParseHostPort(tcp);
        if (!o.tcp) {
            throw UsageError("--tcp needs HOST:PORT, not \"" + tcp + "\"");
        }
    }
    o.line.parity = tools::ParseParity(parity);
    o.seedGiven = seed->count() > 0;
    return true;
}

} // namespace sim
