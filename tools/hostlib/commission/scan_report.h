// What a scan found, as a table for the integrator and as the collector's
// [[bus]] and [[bus.meter]] entries.
#pragma once

#include <string>

#include "line_scan.h"

namespace hostlib {

struct ScanWhere {
    LineKind kind = LineKind::Rtu;
    std::string port;    // Rtu
    std::string address; // RtuOverTcp, ModbusTcp: HOST:PORT
};

// One row per meter: address, line setting, the meter's own registers 507
// and 550, its energy; then the addresses that answered with garbage.
std::string ScanTable(const ScanResult& result, const ScanWhere& where);

struct TomlNames {
    std::string bus = "line1";  // the bus's name; meters are BUS-ADDRESS
    unsigned long dataIdBase = 100; // a meter's data id: base + address
};

// The collector's entries for the meters found: one [[bus]] per line
// setting, the first active; meters at other line settings follow as
// comments, since one bus polls at one setting.
std::string ScanToml(const ScanResult& result, const ScanWhere& where, const TomlNames& names);

// A TOML basic string, quoted and escaped.
std::string TomlString(const std::string& text);

} // namespace hostlib
