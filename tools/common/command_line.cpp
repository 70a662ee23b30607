/*
 * Sets up the shared CLI11 options and turns parse failures into a single UsageError. The option
 * functions register where values go and which checks apply; the values arrive only when
 * ParseCommandLine runs. Parity and the TCP addresses are stored as text, to be converted by the
 * caller afterwards. When parsing fails, the arguments CLI11 could not place are searched for a
 * mistyped option, which is matched against the names registered on the app and its subcommands.
 */
#include "command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

#include "closest_name.h"
#include "version.h"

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

void AddRtuOverTcpOption(CLI::App& app, LineOptionTexts& texts, const std::string& help)
{
    auto* rtuTcp = app.add_option("--rtu-tcp", texts.rtuTcp, help);
    for (const char* other : {"--port", "--tcp"}) {
        // Looks the options up by name, so an exclusion is set only for those already registered;
        // one added later would not be excluded.
        if (auto* o = app.get_option_no_throw(other)) {
            rtuTcp->excludes(o);
        }
    }
}

namespace {

std::string Readable(double v)
{
    std::ostringstream s;
    // Fifteen digits show a bound such as 4294967295 in full, where the stream's default of six
    // would give 4.29497e+09.
    s.precision(15);
    s << v;
    return s.str();
}

// Every option name of the app, as typed: "--slave", "-v".
std::vector<std::string> OptionNames(const CLI::App& app)
{
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options()) {
        for (const auto& l : o->get_lnames()) {
            names.push_back("--" + l);
        }
        for (const auto& s : o->get_snames()) {
            names.push_back("-" + s);
        }
    }
    // The empty filter selects all subcommands, not just those used on this command line, so an
    // option of an unused one can be suggested too.
    for (const CLI::App* sub : app.get_subcommands({})) {
        const auto more = OptionNames(*sub);
        names.insert(names.end(), more.begin(), more.end());
    }
    return names;
}

// "unknown option --slav (did you mean --slave?)" for the first argument
// that looks like an option and is none; empty when there is none.
std::string UnknownOptionText(const CLI::App& app)
{
    const std::vector<std::string> names = OptionNames(app);
    for (const auto& arg : app.remaining(true)) {
        // Skips plain values, a lone "-" and negative numbers such as -5, which start like an
        // option but are not one.
        if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
            continue;
        }
        // Cuts off an attached value, so "--slav=3" is compared as "--slav".
        const std::string name = arg.substr(0, arg.find('='));
        const std::string closest = ClosestName(name, names);
        return "unknown option " + name +
               (closest.empty() ? " (--help lists the options)" : " (did you mean " + closest + "?)");
    }
    return {};
}

} // namespace

CLI::Validator WholeNumberFrom(unsigned long long min, unsigned long long max)
{
    const std::string bounds = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            // The largest 64-bit value has 20 digits. Checking the characters here also refuses
            // signs and leading spaces, which strtoull would accept.
            bool digits = !text.empty() && text.size() <= 20;
            for (char c : text) {
                digits = digits && c >= '0' && c <= '9';
            }
            // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE
            // would refuse a good number.
            errno = 0;
            const unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
            if (!digits || errno == ERANGE || v < min || v > max) {
                return "\"" + text + "\" is not " + bounds;
            }
            return {};
        },
        bounds);
}

CLI::Validator NumberFrom(double min, double max)
{
    const std::string bounds = "a number from " + Readable(min) + " to " + Readable(max);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = text.empty() ? NAN : std::strtod(text.c_str(), &end);
            // The end pointer must have reached the terminator, so trailing text as in "1.5x" is
            // refused. The finite test is needed because NaN compares false with both bounds and
            // would pass them.
            if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v) || v < min || v > max) {
                return "\"" + text + "\" is not " + bounds;
            }
            return {};
        },
        bounds);
}

void AddVersionFlag(CLI::App& app, const std::string& program)
{
    app.set_version_flag("--version", program + " " DDS_VERSION, "print the version and exit");
}

bool ParseCommandLine(CLI::App& app, int argc, char** argv)
{
    // The help and version exceptions derive from ParseError, so their handlers must stand before
    // the general one; otherwise a request for help would end as a UsageError.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return false;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << '\n';
        return false;
    } catch (const CLI::ParseError& e) {
        // A mistyped option also leaves a required one missing: name the typo.
        const std::string unknown = UnknownOptionText(app);
        throw UsageError(unknown.empty() ? std::string(e.what()) : unknown);
    }
    return true;
}

} // namespace tools
