/*
 * Runs the commands that find meters on a line and change their address or line settings. Each one
 * declares its options, parses the command line, turns the line options into a LineConfig and
 * installs the stop signals before it hands the work to hostlib. A scan prints its findings as a
 * table or as TOML, while the two changes share RunChange and Print. Bad option values found after
 * parsing leave as UsageError, which is not caught here, so the caller must handle it.
 */
#include "commission_commands.h"

#include <unistd.h>

#include <atomic>
#include <iostream>

#include "command_line.h"
#include "host_port.h"
#include "line_config.h"
#include "line_scan.h"
#include "meter_line_codes.h"
#include "meter_setup.h"
#include "program_name.h"
#include "scan_report.h"
#include "stop_signal.h"

namespace probe {

namespace {

// A change that was refused ends with 2. A scan that found no meter, or a change that ended in
// some other way than done or refused, ends with 3.
constexpr int kExitSetup = 2;
constexpr int kExitNothing = 3;

// The options are bound to these fields by reference, so the object must outlive the parsing. Each
// command keeps it as a local next to its CLI::App.
struct LineOptions {
    std::string port;
    tools::LineOptionTexts texts;
    tools::LineSettings line;
    bool rs485 = false;
    int timeoutMs = 0;
};

void AddLine(CLI::App& app, LineOptions& o, int timeoutMs)
{
    // Set before the option is bound, so the command's own default stands when --timeout is not
    // given.
    o.timeoutMs = timeoutMs;
    tools::AddLineOptions(app, o.port, o.texts, o.line, "serial device of the line (Modbus RTU)",
                          "Modbus TCP gateway HOST:PORT (the unit id is the slave address)");
    tools::AddRtuOverTcpOption(app, o.texts, "RTU frames over TCP through a transparent serial server HOST:PORT");
    app.add_flag("--rs485", o.rs485, "turn on the kernel's RS-485 mode of the port");
    app.add_option("--timeout", o.timeoutMs,
                   "milliseconds to wait for each whole reply (default " + std::to_string(timeoutMs) + ")")
        ->check(tools::WholeNumberFrom(1, 60000));
}

tools::HostPort Address(const std::string& option, const std::string& text)
{
    const auto a = tools::ParseHostPort(text);
    // Port 0 can be parsed but names no server to connect to, so it is refused like a malformed
    // address.
    if (!a || a->port == "0") {
        throw tools::UsageError(option + " needs HOST:PORT, not \"" + text + "\"");
    }
    return *a;
}

// The line as the options give it; where it is, for the output.
hostlib::LineConfig Config(LineOptions& o, hostlib::ScanWhere& where)
{
    // Parity arrives as text and is converted only here, so Config must run after the command line
    // has been parsed.
    o.line.parity = tools::ParseParity(o.texts.parity);
    hostlib::LineConfig c;
    // The first option that is set decides, in the order serial port, RTU over TCP, Modbus TCP;
    // `where` gets the same kind and place as the configuration.
    if (!o.port.empty()) {
        c.kind = hostlib::LineKind::Rtu;
        c.port = o.port;
        where.port = o.port;
    } else if (!o.texts.rtuTcp.empty()) {
        c.kind = hostlib::LineKind::RtuOverTcp;
        c.address = Address("--rtu-tcp", o.texts.rtuTcp);
        where.address = o.texts.rtuTcp;
    } else if (!o.texts.tcp.empty()) {
        c.kind = hostlib::LineKind::ModbusTcp;
        c.address = Address("--tcp", o.texts.tcp);
        where.address = o.texts.tcp;
    } else {
        throw tools::UsageError("give --port DEVICE, --tcp HOST:PORT or --rtu-tcp HOST:PORT");
    }
    where.kind = c.kind;
    c.line = o.line;
    c.rs485 = o.rs485;
    c.timeoutMs = o.timeoutMs;
    return c;
}

// "\r" and the line, cleared to its end: one progress line that is redrawn.
void ShowProgress(const hostlib::ScanProgress& p, int last)
{
    std::string text = "\rscanning " + (p.line ? tools::LineName(*p.line) + " " : std::string()) + "address " +
                       std::to_string(p.address) + " of " + std::to_string(last) + ", found " +
                       std::to_string(p.found) + "\033[K";
    // Progress goes to stderr, so stdout carries nothing but the result and can be redirected to a
    // file. There is no newline, hence the flush.
    std::cerr << text << std::flush;
}

int Scan(int argc, char** argv)
{
    CLI::App app{"dds3366d-probe scan: asks every slave address of a range at each line setting and lists the "
                 "meters that answer",
                 "dds3366d-probe scan"};
    LineOptions line;
    AddLine(app, line, hostlib::kScanTimeoutMs);
    hostlib::ScanPlan plan;
    std::vector<std::string> lineTexts;
    bool toml = false;
    hostlib::TomlNames names;
    app.add_option("--from", plan.first, "first slave address (default 1)")->check(CLI::Range(1, 247));
    app.add_option("--to", plan.last, "last slave address (default 247)")->check(CLI::Range(1, 247));
    std::string defaults;
    for (const auto& l : tools::MeterLineSettings()) {
        defaults += (defaults.empty() ? "" : ", ") + tools::LineName(l);
    }
    app.add_option("--line", lineTexts,
                   "a line setting BAUD,PARITY to try on a serial port (repeatable; default: the meter's own, " +
                       defaults + ")");
    app.add_option("--guard", plan.guardMs,
                   "milliseconds the line must be quiet after a garbled reply (default " +
                       std::to_string(hostlib::kScanGuardMs) + ")")
        ->check(tools::WholeNumberFrom(0, 600000));
    app.add_flag("--toml", toml, "print the collector's [[bus]] and [[bus.meter]] entries instead of the table");
    app.add_option("--bus-name", names.bus, "--toml: the bus's name; meters are NAME-ADDRESS (default line1)");
    // The upper bound leaves room for the highest address: 4294967048 + 247 = 4294967295, the
    // largest 32-bit value.
    app.add_option("--data-id-base", names.dataIdBase, "--toml: a meter's data id is this + its address (default 100)")
        ->check(tools::WholeNumberFrom(0, 4294967295ULL - 247));
    // False means that nothing is left to run, and the command ends with success.
    if (!tools::ParseCommandLine(app, argc, argv)) {
        return 0;
    }
    // The range checks above look at each option alone; the order of the two can be tested only
    // once both are known.
    if (plan.first > plan.last) {
        throw tools::UsageError("--from " + std::to_string(plan.first) + " is after --to " + std::to_string(plan.last));
    }
    hostlib::ScanWhere where;
    plan.line = Config(line, where);
    plan.timeoutMs = line.timeoutMs;
    for (const auto& text : lineTexts) {
        try {
            plan.lines.push_back(tools::ParseLineText(text));
        } catch (const std::invalid_argument& e) {
            // Rethrown with the option's name in front, so that the user sees which argument was
            // wrong.
            throw tools::UsageError(std::string("--line ") + e.what());
        }
    }
    // Only a serial port gets the default list. For the TCP kinds it stays empty unless --line was
    // given.
    if (plan.lines.empty() && plan.line.kind == hostlib::LineKind::Rtu) {
        plan.lines = tools::MeterLineSettings();
    }
    // Only a notice: the scan still runs, at the one setting that --baud and --parity give.
    if (!plan.lines.empty() && !hostlib::ScansLineSettings(plan.line.kind)) {
        tools::Diagnostic("--line: the server's serial line is its own; scanning at " +
                          tools::LineName(plan.line.line) + " (--baud, --parity) only");
    }

    std::atomic<bool>& stop = tools::InstallStopSignals();
    // With stderr redirected the scan gets an empty function instead, so no carriage returns or
    // escape sequences end up in a log.
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const int last = plan.last;
    const hostlib::ScanResult result =
        hostlib::ScanLine(plan, stop, terminal ? std::function<void(const hostlib::ScanProgress&)>(
                                                     [last](const hostlib::ScanProgress& p) { ShowProgress(p, last); })
                                               : std::function<void(const hostlib::ScanProgress&)>());
    if (terminal) {
        // Wipes the last progress line, which would otherwise stay in front of the results on the
        // screen.
        std::cerr << "\r\033[K" << std::flush;
    }
    // An interrupted scan is printed like a finished one, and its exit code too depends only on
    // whether a meter was found.
    std::cout << (toml ? hostlib::ScanToml(result, where, names) : hostlib::ScanTable(result, where)) << std::flush;
    if (result.interrupted) {
        tools::Diagnostic("scan interrupted: the meters found so far are listed");
    }
    return result.meters.empty() ? kExitNothing : 0;
}

int Print(const hostlib::SetupOutcome& o)
{
    // The steps are printed however the change ended, so the user can see how far it got. They are
    // flushed before the result or the diagnostic follows.
    for (const auto& step : o.steps) {
        std::cout << step << "\n";
    }
    std::cout << std::flush;
    if (o.end == hostlib::SetupEnd::Done) {
        std::cout << o.result << std::endl;
        return 0;
    }
    tools::Diagnostic(o.result);
    return o.end == hostlib::SetupEnd::Refused ? kExitSetup : kExitNothing;
}

// Parses the command line of a change, then makes it on the line the
// options name and prints its steps.
template <typename Change>
int RunChange(CLI::App& app, LineOptions& line, int argc, char** argv, Change change)
{
    if (!tools::ParseCommandLine(app, argc, argv)) {
        return 0;
    }
    hostlib::ScanWhere where;
    const hostlib::LineConfig config = Config(line, where);
    std::atomic<bool>& stop = tools::InstallStopSignals();
    // `change` runs only after Config has accepted the line options, so a usage error there comes
    // up before the meter is addressed.
    return Print(change(config, stop));
}

int SetAddress(int argc, char** argv)
{
    CLI::App app{"dds3366d-probe set-address: gives a meter another slave address (register 507) and reads it "
                 "back there",
                 "dds3366d-probe set-address"};
    LineOptions line;
    AddLine(app, line, hostlib::kDefaultTimeoutMs);
    int slave = 1;
    // 0 is outside the allowed range and never reaches the meter, because --to is required and
    // checked to be 1 to 247.
    int to = 0;
    app.add_option("--slave", slave, "the meter's address now (default 1)")->check(CLI::Range(1, 247));
    app.add_option("--to", to, "its new address")->required()->check(CLI::Range(1, 247));
    // The lambda captures by reference and is called after parsing, so it sees the parsed `slave`
    // and `to`, not the initial values above.
    return RunChange(app, line, argc, argv, [&](const hostlib::LineConfig& config, const std::atomic<bool>& stop) {
        return hostlib::SetAddress(config, slave, to, stop);
    });
}

int SetLine(int argc, char** argv)
{
    CLI::App app{"dds3366d-probe set-line: puts a meter at other line settings (register 550) and reads it back "
                 "there",
                 "dds3366d-probe set-line"};
    LineOptions line;
    AddLine(app, line, hostlib::kDefaultTimeoutMs);
    int slave = 1;
    std::string toText;
    app.add_option("--slave", slave, "the meter's address (default 1)")->check(CLI::Range(1, 247));
    app.add_option("--to", toText, "its new line settings BAUD,PARITY (for example 9600,odd)")->required();
    return RunChange(app, line, argc, argv, [&](const hostlib::LineConfig& config, const std::atomic<bool>& stop) {
        // Parsed inside the lambda because `toText` is filled only when RunChange has parsed the
        // command line. A bad text throws before hostlib::SetLine is called.
        tools::LineSettings to;
        try {
            to = tools::ParseLineText(toText);
        } catch (const std::invalid_argument& e) {
            throw tools::UsageError(std::string("--to ") + e.what());
        }
        return hostlib::SetLine(config, slave, to, stop);
    });
}

} // namespace

bool IsCommissionCommand(const std::string& word)
{
    // These words must match the ones RunCommissionCommand tells apart; a new command has to be
    // added in both places.
    return word == "scan" || word == "set-address" || word == "set-line";
}

int RunCommissionCommand(int argc, char** argv)
{
    // argv[0] must be the command word itself, not the program's name, so the caller passes the
    // arguments from that word on.
    const std::string command = argv[0];
    if (command == "scan") {
        return Scan(argc, argv);
    }
    if (command == "set-address") {
        return SetAddress(argc, argv);
    }
    // Any word other than the two above ends up here, so callers should ask IsCommissionCommand
    // first.
    return SetLine(argc, argv);
}

} // namespace probe
