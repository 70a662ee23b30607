/*
 * Turns the probe's command line into one filled ProbeOptions, or a UsageError saying why it
 * cannot. The work has two stages: the command-line library first stores the simple values
 * straight into the options, then the texts that need more than a range check (host and port,
 * parity, register writes) are converted by hand. The defaults that depend on other options come
 * last, because they look at the converted addresses and writes. ParseWriteCommand does the work
 * for one write text and keeps no state.
 */
#include "probe_options.h"

#include <iostream>

#include "command_line.h"
#include "modbus_transport.h"
#include "register_number.h"

namespace probe {

namespace {
// A Modbus request body holds at most 253 bytes; 6 of them introduce a multiple-register write,
// and 123 values of 2 bytes take 246, which makes 252.
constexpr std::size_t kMaxWriteValues = 123;
}

// Splits at the first '=', then walks the comma-separated list. The size and range checks wait
// until the whole list is read, so a malformed item is reported before a list that is too long.
WriteCommand ParseWriteCommand(const std::string& text)
{
    // Only builds the exception; each caller writes the throw itself, so the exits stay visible.
    // The message repeats the full text, which tells several --write options apart.
    const auto bad = [&](const std::string& why) { return UsageError("--write " + text + ": " + why); };
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        throw bad("expected ADDR=VALUE or ADDR=V1,V2,...");
    }
    WriteCommand c;
    c.text = text;
    const auto address = tools::ParseU16(text.substr(0, eq));
    if (!address) {
        throw bad("the address must be a number from 0 to 65535");
    }
    c.address = *address;
    const std::string list = text.substr(eq + 1);
    // A comma decides this, not the number of values. As n commas give n+1 items, a parsed command
    // has two or more values exactly when this is true.
    c.multiple = list.find(',') != std::string::npos;
    std::size_t pos = 0;
    while (true) {
        const auto comma = list.find(',', pos);
        // Text between two commas is not skipped when empty: "5=1,,2" hands an empty item to
        // ParseU16, and a trailing comma gives an empty last item.
        const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const auto value = tools::ParseU16(item);
        if (!value) {
            throw bad("\"" + item + "\" is not a register value from 0 to 65535");
        }
        c.values.push_back(*value);
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    if (c.values.size() > kMaxWriteValues) {
        throw bad("at most " + std::to_string(kMaxWriteValues) + " values in one write");
    }
    // The sum is one past the last register, so 65536 is still allowed. 65535=1 gives 65536 and
    // passes; 65535=1,2 gives 65537 and is refused.
    if (static_cast<unsigned>(c.address) + c.values.size() > 0x10000) {
        throw bad("the registers run past 65535");
    }
    return c;
}

// When this returns false or throws, o may be partly filled: the steps after the parse have not
// all run, so its contents should not be used.
bool ParseProbeOptions(int argc, char** argv, ProbeOptions& o)
{
    CLI::App app{"dds3366d-probe: drives the dds3366d plug-in against a meter and shows what it publishes",
                 "dds3366d-probe"};
    app.footer("History as CSV: dds3366d-probe history export --history FILE [--data-id N] [--since TIME]\n"
               "(dds3366d-probe history export --help)\n"
               "Commissioning: dds3366d-probe scan, set-address --slave N --to M, set-line --to BAUD,PARITY\n"
               "(dds3366d-probe scan --help)");
    // Holds the address and parity options as typed. They become o.tcp, o.rtuTcp and o.line.parity
    // only after the parse has succeeded.
    tools::LineOptionTexts line;
    std::vector<std::string> writes;
    tools::AddVersionFlag(app, "dds3366d-probe");
    app.add_option("--plugin", o.plugin,
                   "plug-in file (default: dds3366d.so beside the probe, else in the installed plug-in folder)");
    app.add_option("--data-id", o.dataId, "the device's data id (default 1)")
        ->check(tools::WholeNumberFrom(0, 4294967295ULL));
    app.add_option("--settings", o.settings, "JSON settings file handed to InitSetting (default: {})");
    tools::AddLineOptions(app, o.port, line, o.line, "serial device of a meter (Modbus RTU)",
                          "Modbus TCP gateway HOST:PORT");
    tools::AddRtuOverTcpOption(app, line, "RTU frames over TCP through a transparent serial server HOST:PORT");
    app.add_option("--slave", o.slave, "slave address or TCP unit id (default 1)")->check(CLI::Range(1, 247));
    app.add_flag("--rs485", o.rs485, "turn on the kernel's RS-485 mode of the port");
    // The option pointer is kept because its count later tells "--rounds 0" from no --rounds at
    // all; the value in o.rounds is 0 in both cases.
    auto* rounds = app.add_option("--rounds", o.rounds,
                                  "round attempts, 0 until interrupted (default 3 on the simulated meter, else 0)");
    // unsigned long is 32 bits on the target.
    rounds->check(tools::WholeNumberFrom(0, 4294967295ULL));
    app.add_option("--interval", o.interval, "seconds between round starts (default 1)")
        ->check(tools::NumberFrom(0.0, 86400.0));
    app.add_option("--timeout", o.timeoutMs, "milliseconds to wait for each whole reply (default 500)")
        ->check(tools::WholeNumberFrom(1, 60000));
    // The check admits nothing below 0, so the -1 that o.guardMs starts with can only mean that
    // the option was not given.
    app.add_option("--guard", o.guardMs,
                   "RTU: milliseconds the line must be quiet after a fault before the next request (default " +
                       std::to_string(hostlib::kDefaultGuardMs) + ")")
        ->check(tools::WholeNumberFrom(0, 600000));
    // Given in seconds and may be a fraction, unlike --timeout and --guard, which take whole
    // milliseconds.
    app.add_option("--quarantine", o.quarantineS,
                   "RTU: seconds past its timeout that a late reply is still awaited; until then the slave gets "
                   "no other request whose reply would look the same (default " +
                       std::to_string(hostlib::kDefaultQuarantineMs / 1000) + ", 0: only the guard)")
        ->check(tools::NumberFrom(0.0, 3600.0));
    app.add_flag("--json", o.json, "one JSON object per completed round on standard output");
    app.add_option("--write", writes, "write registers: ADDR=VALUE (command 206) or ADDR=V1,V2,... (command 210)");
    app.add_option("--history", o.history, "SQLite file of the host's history");
    app.add_flag("--raw", o.raw, "show the register words beside each value in the table");
    // The pointer is kept so that --quiet can exclude this flag; giving both is a usage error.
    auto* verbose = app.add_flag("-v,--verbose", o.verbose,
                                 "name the loaded plug-in file, show the plug-in's own lines on standard error "
                                 "with a time stamp, and every check event of each round");
    app.add_flag("-q,--quiet", o.quiet, "print only the summary and errors")->excludes(verbose);
    app.add_flag("--list-signals", o.listSignals,
                 "list every signal: published name, English name, unit, register, words, scale");
    app.add_option("--check-settings", o.checkSettings,
                   "check a JSON settings file and the ./ini/ file the device would pick, list what the plug-in "
                   "will do and what it would ignore or misread (exit status 1 when something is found)");

    if (!tools::ParseCommandLine(app, argc, argv)) {
        return false;
    }
    if (!line.tcp.empty()) {
        o.tcp = tools::ParseHostPort(line.tcp);
        // Port 0 parses as a number but cannot be connected to, so it is refused here together
        // with texts that do not parse.
        if (!o.tcp || o.tcp->port == "0") {
            throw UsageError("--tcp needs HOST:PORT, not \"" + line.tcp + "\"");
        }
    }
    if (!line.rtuTcp.empty()) {
        o.rtuTcp = tools::ParseHostPort(line.rtuTcp);
        if (!o.rtuTcp || o.rtuTcp->port == "0") {
            throw UsageError("--rtu-tcp needs HOST:PORT, not \"" + line.rtuTcp + "\"");
        }
    }
    // Runs whether or not a parity was typed, so the text that line.parity starts with must also
    // be one that ParseParity accepts.
    o.line.parity = tools::ParseParity(line.parity);
    for (const auto& w : writes) {
        o.writes.push_back(ParseWriteCommand(w));
    }
    // Must follow the address and write conversions, since it reads o.tcp, o.rtuTcp and o.writes.
    // An explicit --rounds skips the block, so o.poll stays true and "--write 5=1 --rounds 2"
    // writes and then polls.
    if (rounds->count() == 0) {
        const bool simulated = o.port.empty() && !o.tcp && !o.rtuTcp;
        o.rounds = simulated ? 3 : 0;
        // Writes alone do not poll.
        o.poll = o.writes.empty();
    }
    return true;
}

} // namespace probe
