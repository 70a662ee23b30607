#include "sim_options.h"

#include "command_line.h"

namespace sim {

bool ParseSimOptions(int argc, char** argv, SimOptions& o)
{
    CLI::App app{"dds3366d-sim: a DDS3366D energy meter as a Modbus slave", "dds3366d-sim"};
    tools::LineOptionTexts line;
    tools::AddLineOptions(app, o.port, line, o.line,
                          "serial device to serve on (for example one end of a socat pty pair)",
                          "serve Modbus TCP on HOST:PORT (port 0: any free port)");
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
                 "wait the request's and the reply's transmission time and the 3.5-character silence at the line settings");

    if (!tools::ParseCommandLine(app, argc, argv)) {
        return false;
    }
    if (o.port.empty() && line.tcp.empty()) {
        throw UsageError("give --port DEVICE or --tcp HOST:PORT");
    }
    if (!line.tcp.empty()) {
        o.tcp = tools::ParseHostPort(line.tcp);
        if (!o.tcp) {
            throw UsageError("--tcp needs HOST:PORT, not \"" + line.tcp + "\"");
        }
    }
    o.line.parity = tools::ParseParity(line.parity);
    o.seedGiven = seed->count() > 0;
    return true;
}

} // namespace sim
