/*
 * Defines the simulator's command line and turns it into SimOptions. ParseSimOptions binds the
 * options to fields and local texts, lets the parser fill them, then does what needs the complete
 * result: the addresses, the parity and the list of meters. On success the list holds at least one
 * meter, and no slave address occurs twice among the --meter options.
 */
#include "sim_options.h"

#include <set>

#include "command_line.h"

namespace sim {

namespace {

std::optional<tools::HostPort> Address(const std::string& option, const std::string& text)
{
    // The result holds a value whenever this returns, since a text that does not parse throws.
    auto a = tools::ParseHostPort(text);
    if (!a) {
        throw UsageError(option + " needs HOST:PORT, not \"" + text + "\"");
    }
    return a;
}

} // namespace

// Returns false when there is nothing to serve and the caller should simply exit; bad input
// throws. The options write straight into `o`, so a field whose option is not given keeps the
// value it came in with.
bool ParseSimOptions(int argc, char** argv, SimOptions& o)
{
    CLI::App app{"dds3366d-sim: DDS3366D energy meters as Modbus slaves on one line", "dds3366d-sim"};
    tools::AddVersionFlag(app, "dds3366d-sim");
    tools::LineOptionTexts line;
    tools::AddLineOptions(app, o.port, line, o.line,
                          "serial device to serve on (for example one end of a socat pty pair)",
                          "serve Modbus TCP on HOST:PORT (port 0: any free port)");
    tools::AddRtuOverTcpOption(app, line,
                               "serve raw RTU frames over TCP on HOST:PORT, as a serial server does (port 0: any free port)");
    auto* pty = app.add_option("--pty", o.pty,
                               "make a pty, link its other end at this path for the master, and read the "
                               "master's baud rate and parity from it: meters at other settings get garbage");
    // get_option finds only options already added, so this loop has to stay after the calls that
    // add the line options and --rtu-tcp.
    for (const char* other : {"--port", "--tcp", "--rtu-tcp"}) {
        pty->excludes(app.get_option(other));
    }
    auto* slave = app.add_option("--slave", o.slave, "slave address of the one meter (default 1)")
                      ->check(tools::WholeNumberFrom(1, 247));
    std::vector<std::string> meterTexts;
    // Each --meter brings its own address, which is why --slave is excluded. take_all keeps every
    // repetition, and allow_extra_args(false) makes each --meter take one text, where a vector
    // option would otherwise also swallow the arguments after it.
    app.add_option("--meter", meterTexts,
                   "a meter of the bus: ADDRESS[:KEY=VALUE,...] with keys profile, drop, corrupt, late, delay, "
                   "late-by, seed, baud, parity (repeatable; unset keys take the options below and the line's settings)")
        ->excludes(slave)
        ->take_all()
        ->allow_extra_args(false);
    app.add_option("--profile", o.profile, "JSON file of fixed raw register values by address");
    app.add_option("--drop", o.drop, "probability of leaving a request unanswered")->check(tools::NumberFrom(0.0, 1.0));
    app.add_option("--corrupt", o.corrupt, "probability of a reply with a bad CRC")->check(tools::NumberFrom(0.0, 1.0));
    app.add_option("--late", o.late, "probability of a reply held back by --late-by")
        ->check(tools::NumberFrom(0.0, 1.0));
    app.add_option("--delay", o.delayMs, "milliseconds to wait before each reply")
        ->check(tools::WholeNumberFrom(0, 60000));
    app.add_option("--late-by", o.lateByMs, "milliseconds a late reply is held back (default 1000)")
        ->check(tools::WholeNumberFrom(0, 60000));
    // The option is kept so that its count can tell a given seed from the default value.
    auto* seed = app.add_option("--seed", o.seed, "seed of the fault injection and the noise")
                     ->check(tools::WholeNumberFrom(0, 4294967295ULL));
    app.add_option("--requests", o.requests,
                   "exit after answering this many requests to its meters (default: run until killed)")
        ->check(tools::WholeNumberFrom(0, 4294967295ULL));
    app.add_flag("--wire-time", o.wireTime,
                 "wait the request's and the reply's transmission time and the 3.5-character silence at the line settings");

    app.add_option("--state", o.state,
                   "state file: the meters' addresses, written registers and energy, loaded at start (if it "
                   "exists) and saved at exit");

    if (!tools::ParseCommandLine(app, argc, argv)) {
        return false;
    }
    // The parser accepts a command line that names no place to serve on, so that is checked here.
    if (o.port.empty() && o.pty.empty() && line.tcp.empty() && line.rtuTcp.empty()) {
        throw UsageError("give --port DEVICE, --pty PATH or --tcp HOST:PORT (or --rtu-tcp HOST:PORT)");
    }
    if (!line.tcp.empty()) {
        o.tcp = Address("--tcp", line.tcp);
    }
    if (!line.rtuTcp.empty()) {
        o.rtuTcp = Address("--rtu-tcp", line.rtuTcp);
    }
    o.line.parity = tools::ParseParity(line.parity);
    o.seedGiven = seed->count() > 0;

    // Built only after the whole command line is parsed, so the order of options does not matter:
    // "--meter 2 --drop 0.1" gives meter 2 the 0.1 as well. Seed, baud and parity stay unset here;
    // a common --seed travels separately in o.seed and o.seedGiven.
    MeterSpec defaults;
    defaults.slave = o.slave;
    defaults.profile = o.profile;
    defaults.drop = o.drop;
    defaults.corrupt = o.corrupt;
    defaults.late = o.late;
    defaults.delayMs = o.delayMs;
    defaults.lateByMs = o.lateByMs;
    o.meters.clear();
    std::set<int> taken;
    for (const auto& text : meterTexts) {
        o.meters.push_back(ParseMeterSpec(text, defaults));
        // insert reports false for an address already in the set. Two meters at one address would
        // both be meant by the same request.
        if (!taken.insert(o.meters.back().slave).second) {
            throw UsageError("--meter " + text + ": slave " + std::to_string(o.meters.back().slave) +
                             " is given twice");
        }
    }
    // Without any --meter, the single-meter options describe the one meter, so later code deals
    // only with the list.
    if (o.meters.empty()) {
        o.meters.push_back(defaults);
    }
    return true;
}

} // namespace sim
