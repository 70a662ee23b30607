/*
 * Renders a scan result as text in two forms, a table to read and a TOML fragment for a
 * configuration, without any traffic on the line. The table lists the meters in the order found,
 * then the garbled addresses at which no meter turned up. The TOML groups the meters by line
 * setting, keeps the first group active and comments out the others. Both say when the scan was
 * interrupted, since their lists may then be incomplete.
 */
#include "scan_report.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "json_text.h"
#include "meter_line_codes.h"

namespace hostlib {

namespace {

// Splits hundredths with integers: 123456 gives "1234.56 kWh" and -5 gives "-0.05 kWh". The sign
// is printed on its own because -5 / 100 is 0 and would lose it.
std::string EnergyText(const std::optional<int32_t>& energy)
{
    if (!energy) {
        return "-";
    }
    // Widened before llabs(), so the lowest int32_t also has a positive counterpart.
    const long long v = *energy;
    const long long a = std::llabs(v);
    char text[32];
    std::snprintf(text, sizeof text, "%s%lld.%02lld kWh", v < 0 ? "-" : "", a / 100, a % 100);
    return text;
}

// Text as wide as the column or wider still gets one space, so columns may shift but do not run
// together.
std::string Pad(const std::string& s, std::size_t width)
{
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

std::string CodeView(uint16_t code)
{
    const auto line = tools::LineForCode(code);
    return tools::CodeText(code) + " " + (line ? tools::LineName(*line) : std::string("(unknown)"));
}

} // namespace

std::string TomlString(const std::string& text)
{
    // JSON's escapes are TOML's; TOML also wants DEL escaped.
    const std::string json = JsonString(text);
    std::string out;
    for (const char c : json) {
        out += c == '\x7F' ? std::string("\\u007F") : std::string(1, c);
    }
    return out;
}

std::string ScanTable(const ScanResult& r, const ScanWhere& where)
{
    std::ostringstream s;
    const bool gateway = where.kind == LineKind::ModbusTcp;
    s << (r.meters.size() == 1 ? "1 meter" : std::to_string(r.meters.size()) + " meters") << " on "
      << (where.kind == LineKind::Rtu ? where.port : where.address) << (r.interrupted ? " (scan interrupted)" : "")
      << "\n";
    if (!r.meters.empty()) {
        s << "  " << Pad("address", 9) << Pad("line", 10) << Pad("507", 5) << Pad("550", 18) << Pad("energy", 16)
          << "notes\n";
    }
    for (const auto& m : r.meters) {
        std::string notes;
        if (m.commAddress != m.address) {
            notes += "its register 507 says " + std::to_string(m.commAddress) + "; ";
        }
        // Behind a Modbus TCP gateway m.line is only the configured value, not what the meter
        // answered at, so comparing it with register 550 would mean nothing.
        if (!gateway) {
            const std::string mismatch = tools::LineCodeMismatch(m.lineCode, m.line);
            if (!mismatch.empty()) {
                notes += mismatch + "; ";
            }
        }
        // Each note ends in "; ", so the last two characters are cut.
        if (!notes.empty()) {
            notes.resize(notes.size() - 2);
        }
        std::string row = "  " + Pad(std::to_string(m.address), 9) +
                          Pad(gateway ? "gateway" : tools::LineName(m.line), 10) +
                          Pad(std::to_string(m.commAddress), 5) + Pad(CodeView(m.lineCode), 18) +
                          Pad(EnergyText(m.energy), 16) + notes;
        // Drops the padding after the last filled column. The row always holds the address digits,
        // so the search cannot come up empty.
        row.erase(row.find_last_not_of(' ') + 1);
        s << row << "\n";
    }
    for (const auto& g : r.garbled) {
        bool found = false; // then its garbage at another setting says nothing new
        for (const auto& m : r.meters) {
            found = found || m.address == g.address;
        }
        if (found) {
            continue;
        }
        s << "  address " << g.address << " at " << tools::LineName(g.line) << ": a garbled reply (" << g.detail
          << "): a meter at other line settings, or two at one address\n";
    }
    return s.str();
}

std::string ScanToml(const ScanResult& r, const ScanWhere& where, const TomlNames& names)
{
    // Line settings in the order they were first found.
    std::vector<tools::LineSettings> lines;
    // The first meter found decides lines[0], and with it the active bus, even if a later setting
    // has more meters.
    for (const auto& m : r.meters) {
        bool known = false;
        for (const auto& l : lines) {
            known = known || tools::SameLine(l, m.line);
        }
        if (!known) {
            lines.push_back(m.line);
        }
    }
    std::ostringstream s;
    s << "# Found by dds3366d-probe scan" << (r.interrupted ? " (interrupted: not every address was asked)" : "")
      << ".\n";
    // Leaves only comment lines, so an empty scan still gives valid TOML with no bus in it.
    if (r.meters.empty()) {
        s << "# No meter answered.\n";
        return s.str();
    }
    const char* kind = where.kind == LineKind::Rtu ? "rtu" : where.kind == LineKind::RtuOverTcp ? "rtu-tcp" : "tcp";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Put before each line of a later group that has text, so only the first bus takes effect
        // when the file is loaded.
        const std::string c = i == 0 ? "" : "# ";
        if (i > 0) {
            s << "\n# These meters answer at " << tools::LineName(lines[i]) << ", not at " << tools::LineName(lines[0])
              << ": one bus polls at one setting. Put them at " << tools::LineName(lines[0])
              << " (dds3366d-probe set-line) to poll them on the bus above.\n";
        }
        s << c << "[[bus]]\n" << c << "name = " << TomlString(names.bus) << "\n" << c << "kind = \"" << kind << "\"\n";
        if (where.kind == LineKind::Rtu) {
            s << c << "port = " << TomlString(where.port) << "\n";
        } else {
            s << c << "address = " << TomlString(where.address) << "\n";
        }
        // Modbus TCP has no serial settings of its own to state, while RTU over TCP still gets
        // baud and parity.
        if (where.kind != LineKind::ModbusTcp) {
            s << c << "baud = " << lines[i].baud << "\n"
              << c << "parity = \"" << tools::ParityName(lines[i].parity) << "\"\n";
        }
        for (const auto& m : r.meters) {
            if (!tools::SameLine(m.line, lines[i])) {
                continue;
            }
            // With bus "main" and a base of 1000, address 12 becomes name "main-12" and data_id
            // 1012, so different addresses get different names and ids.
            s << "\n"
              << c << "  [[bus.meter]]\n"
              << c << "  name = " << TomlString(names.bus + "-" + std::to_string(m.address)) << "\n"
              << c << "  slave = " << m.address << "\n"
              << c << "  data_id = " << names.dataIdBase + static_cast<unsigned long>(m.address) << "\n";
        }
    }
    return s.str();
}

} // namespace hostlib
