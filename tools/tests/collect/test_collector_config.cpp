/*
 * Tests the reading of a collector configuration written in TOML, from the text or file to either
 * a filled CollectorConfig or a ConfigError. Bad texts go through ErrorOf, which turns the
 * exception into a string to compare. Good ones go through Parse and are checked field by field,
 * or flattened by Dump where two configurations must be equal. The later tests walk the key tables
 * in collect::keys and hold the example file and the guide against them, so changing a key there
 * can fail tests here. The tests share only constants and helpers and can run in any order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "collector_config_file.h"
#include "collector_config_keys.h"
#include "temp_work_dir.h"

namespace {

using collect::BusKind;
using collect::CollectorConfig;
using collect::ConfigError;

// The text is handed over directly, so no file has to exist at the path. The path still matters:
// it starts the error messages, and its folder is the base for relative paths, which is why the
// default is absolute and the expected paths begin with /etc/dds.
CollectorConfig Parse(const std::string& text, const std::string& path = "/etc/dds/site.toml")
{
    return collect::ParseCollectorConfig(text, path);
}

// The message of the error the text gets, or "" if it loads.
std::string ErrorOf(const std::string& text)
{
    // Only ConfigError is turned into text. An exception of another type leaves this function and
    // fails the calling test, so it cannot pass for a reported configuration error.
    try {
        // The configuration is thrown away, since only whether Parse throws matters here. The
        // short path keeps the expected messages short: a fault on the first line starts with
        // "site.toml:1:".
        Parse(text, "site.toml");
    } catch (const ConfigError& error) {
        return error.what();
    }
    // An empty result means the text loaded, so a test that expects an error must compare with a
    // text that is not empty.
    return "";
}

// A file that cannot be opened gives an empty string and no error, because nothing can be copied
// from its buffer. Callers have to notice that themselves, by asserting on the text or on
// something they search for in it.
std::string ReadFile(const char* path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every field of a configuration, to compare two of them.
std::string Dump(const CollectorConfig& c)
{
    // Two configurations count as equal when these texts are equal, so a difference shows only in
    // a field that is streamed here. A new field with a default must be added below, or
    // DocumentedDefaultsAreTheDefaults will not compare it.
    std::ostringstream o;
    o << c.plugin << '|' << c.history << '|' << c.json << '\n';
    for (const auto& b : c.buses) {
        // The enums are written as numbers. The address is optional and may be read only when
        // present; a bus without one gets "-", which cannot be mistaken for a HOST:PORT text
        // because it has no colon.
        o << b.name << '|' << static_cast<int>(b.kind) << '|' << b.port << '|'
          << (b.address ? b.address->host + ":" + b.address->port : "-") << '|' << b.lineSettings.baud << '|'
          << static_cast<int>(b.lineSettings.parity) << '|' << b.lineSettings.dataBits << '|'
          << b.lineSettings.stopBits << '|' << b.rs485 << '|' << b.timeoutMs << '|' << b.guardMs << '|'
          << b.retries << '|' << b.backoffMaxS << '|' << b.offlineAfter << '\n';
        // Meters follow their own bus, indented, so a meter that ended up under another bus
        // changes the text even if its fields are the same.
        for (const auto& m : b.meters) {
            o << "  " << m.name << '|' << m.slave << '|' << m.dataId << '|' << m.settings << '|' << m.interval
              << '|' << m.blockReads << '|' << m.retries << '\n';
        }
    }
    return o.str();
}

const char* const kMinimalRtu = R"(
[[bus]]
name = "line1"
kind = "rtu"
port = "/dev/ttyUSB0"
[[bus.meter]]
name = "m1"
slave = 1
data_id = 11
)";

// --- bad configurations: one line naming the file, the line and the key ---

struct BadCase {
    // Printed when the case fails, to tell which of the rows it was.
    const char* what;
    // The row's TOML text. Its line breaks count, because the line number in the message is
    // checked too.
    const char* text;
    // The whole message, compared exactly. A near miss gets a suggestion, as "slav" is one letter
    // short of "slave"; a name further off, as "timeout" is from "timeout_ms", gets the list of
    // known keys instead. Those lists are spelled out in the rows, so adding a key to a table
    // means updating them.
    const char* message;
};

const BadCase kBadCases[] = {
    {"unknown top-level key",
     "plugins = \"x.so\"\n",
     "site.toml:1: unknown key \"plugins\" at the top level (did you mean \"plugin\"?)"},
    {"a mistyped meter key",
     "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\nname = \"m\"\nslav = 1\n",
     "site.toml:7: bus \"line1\" meter 1: unknown key \"slav\" in [[bus.meter]] (did you mean \"slave\"?)"},
    {"a mistyped bus key",
     "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\ntimeout = 300\n",
     "site.toml:5: bus \"line1\": unknown key \"timeout\" in [[bus]] (known: name, kind, port, address, baud, "
     "parity, data_bits, stop_bits, rs485, timeout_ms, guard_ms, quarantine_s, retries, backoff_max_s, offline_after, "
     "interval_s, block_reads, meter)"},
    {"strict_settings as a string",
     "strict_settings = \"yes\"\n",
     "site.toml:1: key \"strict_settings\": expected true or false, got a string"},
    {"unknown bus key",
     "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nbaudrate = 9600\n",
     "site.toml:4: bus \"line1\": unknown key \"baudrate\" in [[bus]] (known: name, kind, port, address, baud, "
     "parity, data_bits, stop_bits, rs485, timeout_ms, guard_ms, quarantine_s, retries, backoff_max_s, offline_after, "
     "interval_s, block_reads, meter)"},
    {"unknown meter key",
     "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\nname = \"m\"\nslave = 1\n"
     "data_id = 1\naddress = 3\n",
     "site.toml:9: bus \"line1\" meter 1: unknown key \"address\" in [[bus.meter]] (known: name, slave, data_id, "
     "settings, interval_s, block_reads, retries, clock_drift_limit_s)"},
    {"unknown sub-table of a bus",
     "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[bus.mqtt]\nx = 1\n",
     "site.toml:5: bus \"line1\": unknown key \"mqtt\" in [[bus]] (known: name, kind, port, address, baud, "
     "parity, data_bits, stop_bits, rs485, timeout_ms, guard_ms, quarantine_s, retries, backoff_max_s, offline_after, "
     "interval_s, block_reads, meter)"},
    {"a quoted key stays on one line",
     "\"a\\nb\" = 1\n",
     "site.toml:1: unknown key \"a\\x0ab\" at the top level (known: site, plugin, history, history_raw_days, history_minute_days, history_5_minute_days, history_hour_days, history_4_hour_days, history_min_free_mb, strict_settings, json, bus, mqtt, metrics)"},
    {"slave as a string",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\nname = \"m\"\nslave = \"3\"\n",
     "site.toml:7: bus \"l\" meter 1: key \"slave\": expected an integer, got a string"},
    {"slave as a float",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\nname = \"m\"\nslave = 3.0\n",
     "site.toml:7: bus \"l\" meter 1: key \"slave\": expected an integer, got a float"},
    {"slave 0",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\nname = \"m\"\nslave = 0\n",
     "site.toml:7: bus \"l\" meter 1: key \"slave\": must be 1 to 247, not 0"},
    {"slave 248",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\nname = \"m\"\nslave = 248\n",
     "site.toml:7: bus \"l\" meter 1: key \"slave\": must be 1 to 247, not 248"},
    {"data id beyond 32 bits",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\ndata_id = 4294967296\n",
     "site.toml:6: bus \"l\" meter 1: key \"data_id\": must be 0 to 4294967295, not 4294967296"},
    {"negative data id",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\ndata_id = -1\n",
     "site.toml:6: bus \"l\" meter 1: key \"data_id\": must be 0 to 4294967295, not -1"},
    {"the first fault in the file is reported, not the first key by name",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\nslave = 0\ndata_id = \"x\"\n",
     "site.toml:6: bus \"l\" meter 1: key \"slave\": must be 1 to 247, not 0"},
    {"baud 0",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nbaud = 0\n",
     "site.toml:4: bus \"l\": key \"baud\": must be 1 to 4000000, not 0"},
    {"parity mark",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nparity = \"mark\"\n",
     "site.toml:4: bus \"l\": key \"parity\": must be \"none\", \"even\" or \"odd\", not \"mark\""},
    {"parity as a letter",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nparity = 'N'\n",
     "site.toml:4: bus \"l\": key \"parity\": must be \"none\", \"even\" or \"odd\", not \"N\""},
    {"data bits 9",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\ndata_bits = 9\n",
     "site.toml:4: bus \"l\": key \"data_bits\": must be 7 or 8, not 9"},
    {"stop bits 0",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nstop_bits = 0\n",
     "site.toml:4: bus \"l\": key \"stop_bits\": must be 1 or 2, not 0"},
    {"rs485 as a string",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nrs485 = \"yes\"\n",
     "site.toml:4: bus \"l\": key \"rs485\": expected true or false, got a string"},
    {"timeout 0",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\ntimeout_ms = 0\n",
     "site.toml:4: bus \"l\": key \"timeout_ms\": must be 1 to 60000, not 0"},
    {"negative guard time",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nguard_ms = -1\n",
     "site.toml:4: bus \"l\": key \"guard_ms\": must be 0 to 10000, not -1"},
    {"retries 11",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nretries = 11\n",
     "site.toml:4: bus \"l\": key \"retries\": must be 0 to 10, not 11"},
    {"meter retries -1",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\nretries = -1\n",
     "site.toml:6: bus \"l\" meter 1: key \"retries\": must be 0 to 10, not -1"},
    {"back-off cap 0",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nbackoff_max_s = 0\n",
     "site.toml:4: bus \"l\": key \"backoff_max_s\": must be 1 to 86400, not 0"},
    {"offline after 0 rounds",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\noffline_after = 0\n",
     "site.toml:4: bus \"l\": key \"offline_after\": must be 1 to 1000, not 0"},
    {"negative interval",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\ninterval_s = -0.5\n",
     "site.toml:6: bus \"l\" meter 1: key \"interval_s\": must be 0 to 86400, not -0.5"},
    {"infinite interval",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\ninterval_s = inf\n",
     "site.toml:4: bus \"l\": key \"interval_s\": must be a finite number, not inf"},
    {"interval nan",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\ninterval_s = nan\n",
     "site.toml:6: bus \"l\" meter 1: key \"interval_s\": must be a finite number, not nan"},
    {"interval as a string",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\ninterval_s = \"60s\"\n",
     "site.toml:4: bus \"l\": key \"interval_s\": expected a number, got a string"},
    {"missing kind",
     "[[bus]]\nname = \"l\"\nport = \"/dev/ttyS0\"\n",
     "site.toml:1: bus \"l\": missing key \"kind\""},
    {"unknown kind",
     "[[bus]]\nname = \"l\"\nkind = \"serial\"\n",
     "site.toml:3: bus \"l\": key \"kind\": must be \"rtu\", \"tcp\" or \"rtu-tcp\", not \"serial\""},
    {"missing bus name",
     "\n[[bus]]\nkind = \"rtu\"\n",
     "site.toml:2: bus 1: missing key \"name\""},
    {"bus name with a space",
     "[[bus]]\nname = \"line 1\"\n",
     "site.toml:2: bus \"line 1\": key \"name\": must be 1 to 64 letters, digits, '_', '-' or '.', not \"line 1\""},
    {"missing port on rtu",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\n[[bus.meter]]\nname = \"m\"\nslave = 1\ndata_id = 1\n",
     "site.toml:1: bus \"l\": missing key \"port\" (required on rtu buses)"},
    {"empty port",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"\"\n",
     "site.toml:4: bus \"l\": key \"port\": must not be empty"},
    {"a NUL in the port",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/tty\\u0000S0\"\n",
     "site.toml:4: bus \"l\": key \"port\": must not contain control characters, not \"/dev/tty\\x00S0\""},
    {"missing address on tcp",
     "[[bus]]\nname = \"gw\"\nkind = \"tcp\"\n[[bus.meter]]\nname = \"m\"\nslave = 1\ndata_id = 1\n",
     "site.toml:1: bus \"gw\": missing key \"address\" (required on tcp buses)"},
    {"missing address on rtu-tcp",
     "[[bus]]\nname = \"gw\"\nkind = \"rtu-tcp\"\nbaud = 19200\n[[bus.meter]]\nname = \"m\"\nslave = 1\n"
     "data_id = 1\n",
     "site.toml:1: bus \"gw\": missing key \"address\" (required on rtu-tcp buses)"},
    {"address without a port",
     "[[bus]]\nname = \"gw\"\nkind = \"tcp\"\naddress = \"192.168.1.50\"\n",
     "site.toml:4: bus \"gw\": key \"address\": must be HOST:PORT with a port from 1 to 65535, not "
     "\"192.168.1.50\""},
    {"address port 0",
     "[[bus]]\nname = \"gw\"\nkind = \"tcp\"\naddress = \"gw.local:0\"\n",
     "site.toml:4: bus \"gw\": key \"address\": must be HOST:PORT with a port from 1 to 65535, not \"gw.local:0\""},
    {"address port 70000",
     "[[bus]]\nname = \"gw\"\nkind = \"tcp\"\naddress = \"gw.local:70000\"\n",
     "site.toml:4: bus \"gw\": key \"address\": must be HOST:PORT with a port from 1 to 65535, not "
     "\"gw.local:70000\""},
    {"a serial port on a tcp bus",
     "[[bus]]\nname = \"gw\"\nkind = \"tcp\"\naddress = \"gw:502\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\n"
     "name = \"m\"\nslave = 1\ndata_id = 1\n",
     "site.toml:5: bus \"gw\": key \"port\": does not apply to tcp buses (only to rtu)"},
    {"line settings on a tcp bus",
     "[[bus]]\nname = \"gw\"\nkind = \"tcp\"\naddress = \"gw:502\"\nbaud = 9600\n[[bus.meter]]\nname = \"m\"\n"
     "slave = 1\ndata_id = 1\n",
     "site.toml:5: bus \"gw\": key \"baud\": does not apply to tcp buses (only to rtu, rtu-tcp)"},
    {"rs485 behind a serial server",
     "[[bus]]\nname = \"gw\"\nkind = \"rtu-tcp\"\naddress = \"gw:4001\"\nrs485 = true\n[[bus.meter]]\n"
     "name = \"m\"\nslave = 1\ndata_id = 1\n",
     "site.toml:5: bus \"gw\": key \"rs485\": does not apply to rtu-tcp buses (only to rtu)"},
    {"a network address on an rtu bus",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\naddress = \"gw:502\"\n[[bus.meter]]\n"
     "name = \"m\"\nslave = 1\ndata_id = 1\n",
     "site.toml:5: bus \"l\": key \"address\": does not apply to rtu buses (only to tcp, rtu-tcp)"},
    {"missing slave",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n\n[[bus.meter]]\nname = \"m\"\ndata_id = 1\n",
     "site.toml:6: bus \"l\" meter 1: missing key \"slave\""},
    {"missing data id",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\nname = \"m\"\nslave = 1\n",
     "site.toml:5: bus \"l\" meter 1: missing key \"data_id\""},
    {"missing meter name",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\nslave = 1\ndata_id = 1\n",
     "site.toml:5: bus \"l\" meter 1: missing key \"name\""},
    {"duplicate slave on one bus",
     "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n"
     "[[bus.meter]]\nname = \"a\"\nslave = 3\ndata_id = 1\n"
     "[[bus.meter]]\nname = \"b\"\nslave = 4\ndata_id = 2\n"
     "[[bus.meter]]\nname = \"c\"\nslave = 3\ndata_id = 3\n",
     "site.toml:15: bus \"line1\" meter 3: key \"slave\": duplicate slave 3 on this bus (first at line 7)"},
    {"duplicate data id on two buses",
     "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n"
     "[[bus.meter]]\nname = \"a\"\nslave = 1\ndata_id = 7\n"
     "[[bus]]\nname = \"gw\"\nkind = \"tcp\"\naddress = \"gw:502\"\n"
     "[[bus.meter]]\nname = \"b\"\nslave = 1\ndata_id = 7\n",
     "site.toml:16: bus \"gw\" meter 1: key \"data_id\": duplicate data id 7 (bus \"line1\", first at line 8)"},
    {"duplicate meter name on two buses",
     "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n"
     "[[bus.meter]]\nname = \"a\"\nslave = 1\ndata_id = 1\n"
     "[[bus]]\nname = \"gw\"\nkind = \"tcp\"\naddress = \"gw:502\"\n"
     "[[bus.meter]]\nname = \"a\"\nslave = 1\ndata_id = 2\n",
     "site.toml:14: bus \"gw\" meter 1: key \"name\": duplicate meter name \"a\" (bus \"line1\", first at line 6)"},
    {"duplicate bus name",
     "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n"
     "[[bus.meter]]\nname = \"a\"\nslave = 1\ndata_id = 1\n"
     "[[bus]]\nname = \"line1\"\nkind = \"tcp\"\naddress = \"gw:502\"\n"
     "[[bus.meter]]\nname = \"b\"\nslave = 1\ndata_id = 2\n",
     "site.toml:10: bus \"line1\": key \"name\": duplicate bus name \"line1\" (first at line 2)"},
    {"two buses on one serial port",
     "[[bus]]\nname = \"a\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n"
     "[[bus.meter]]\nname = \"a1\"\nslave = 1\ndata_id = 1\n"
     "[[bus]]\nname = \"b\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n"
     "[[bus.meter]]\nname = \"b1\"\nslave = 2\ndata_id = 2\n",
     "site.toml:12: bus \"b\": key \"port\": duplicate serial port \"/dev/ttyS0\": one master per line "
     "(bus \"a\", first at line 4)"},
    {"two buses on one serial server",
     "[[bus]]\nname = \"a\"\nkind = \"rtu-tcp\"\naddress = \"10.0.0.9:4001\"\n"
     "[[bus.meter]]\nname = \"a1\"\nslave = 1\ndata_id = 1\n"
     "[[bus]]\nname = \"b\"\nkind = \"rtu-tcp\"\naddress = \"10.0.0.9:04001\"\n"
     "[[bus.meter]]\nname = \"b1\"\nslave = 2\ndata_id = 2\n",
     "site.toml:12: bus \"b\": key \"address\": duplicate serial server \"10.0.0.9:4001\": one master per line "
     "(bus \"a\", first at line 4)"},
    {"a bus without meters",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n",
     "site.toml:1: bus \"l\": no [[bus.meter]] table: a bus needs at least one"},
    {"an empty array of meters",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\nmeter = []\n",
     "site.toml:5: bus \"l\": key \"meter\": no [[bus.meter]] table in it"},
    {"meter as a single table",
     "[[bus]]\nname = \"l\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[bus.meter]\nname = \"m\"\n",
     "site.toml:5: bus \"l\": key \"meter\": expected [[bus.meter]] tables, got a table"},
    {"no bus at all",
     "history = \"h.db\"\n",
     "site.toml: no [[bus]] table: the site needs at least one"},
    {"bus as a single table",
     "[bus]\nname = \"l\"\n",
     "site.toml:1: key \"bus\": expected [[bus]] tables, got a table"},
    {"json output as a number",
     "json = 1\n",
     "site.toml:1: key \"json\": expected a string, got an integer"},
};

// Runs the whole table through ErrorOf. A row whose text loads gives "" and fails, since no
// expected message in the table is empty.
TEST(CollectorConfig, BadConfigurationsGetOneLineNamingFileLineAndKey)
{
    for (const auto& c : kBadCases) {
        // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(ErrorOf(c.text), c.message) << c.what;
    }
}

// Here the column and much of the reason come from the TOML parser, so patterns are matched in
// place of whole messages. File, line and the "TOML syntax error" part are fixed.
TEST(CollectorConfig, SyntaxErrorsCarryTheParsersReasonAndPosition)
{
    const struct {
        const char* text;
        const char* pattern; // file, line, column, reason
    } cases[] = {
        {"[[bus]]\nname = \"line1\nkind = \"rtu\"\n", "^site\\.toml:2:[0-9]+: TOML syntax error: .*string.*$"},
        {"[[bus]]\nname = \"a\"\nname = \"b\"\n", "^site\\.toml:3:[0-9]+: TOML syntax error: .*'name'.*$"},
        {"json = -\n", "^site\\.toml:1:[0-9]+: TOML syntax error: .+$"},
    };
    for (const auto& c : cases) {
        const std::string message = ErrorOf(c.text);
        // regex_match has to cover the complete message, so extra text before the file name fails
        // as well.
        EXPECT_TRUE(std::regex_match(message, std::regex(c.pattern))) << message;
        // A message must stay on one line even when its reason is the parser's own.
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// Covers both ways a bad path gets in: as the configuration file itself, passed to
// LoadCollectorConfig, and as a file named inside a configuration, which Parse has to refuse.
TEST(CollectorConfig, FilesThatCannotBeRead)
{
    const std::string missing = "/nonexistent/dds-collect/site.toml";
    try {
        collect::LoadCollectorConfig(missing);
        // Reached only if nothing was thrown. FAIL ends the test here and does not raise a
        // ConfigError, so the catch below cannot swallow it.
        FAIL() << "loaded a missing file";
    } catch (const ConfigError& error) {
        // The end of the message is the system's text for a file that does not exist.
        EXPECT_EQ(std::string(error.what()), missing + ": cannot read the configuration: No such file or directory");
    }
    try {
        collect::LoadCollectorConfig("/tmp");
        FAIL() << "loaded a folder";
    } catch (const ConfigError& error) {
        EXPECT_EQ(std::string(error.what()), "/tmp: cannot read the configuration: it is a folder");
    }
    // A FIFO would block the start.
    const TempDir temp("collect-fifo");
    const std::string dir = temp.Path();
    const std::string fifo = temp / "site.toml";
    // Without the FIFO the checks below would meet a missing file and fail for the wrong reason,
    // so the test stops here if it cannot be made.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, so a loader that opened it first
    // would hang this test instead of failing it. /dev/null would open at once and read as empty,
    // so it needs the check on the file type.
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        try {
            collect::LoadCollectorConfig(path);
            // Unlike FAIL above, this does not return, so the second path is still tried after the
            // first one fails.
            ADD_FAILURE() << "loaded " << path;
        } catch (const ConfigError& error) {
            EXPECT_EQ(std::string(error.what()), path + ": cannot read the configuration: it is not a regular file");
        }
    }
    // Files the configuration names: refused at its line, before anything is opened.
    const std::string site = "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"/dev/ttyS0\"\n[[bus.meter]]\n"
                             "name = \"m\"\nslave = 1\ndata_id = 1\nsettings = \"";
    const std::pair<std::string, std::string> named[] = {
        {fifo, "a FIFO"}, {"/dev/null", "a device"}, {dir, "a folder"}};
    for (const auto& [path, kind] : named) {
        EXPECT_EQ(ErrorOf(site + path + "\"\n"), "site.toml:9: bus \"line1\" meter 1: key \"settings\": \"" + path +
                                                   "\" is " + kind + ", not a regular file");
    }
    // Where the file gives them, for the messages of the setup.
    const CollectorConfig given = collect::ParseCollectorConfig("history = \"h.db\"\n\n" + site + "m.json\"\n[mqtt]\n",
                                                       "site.toml");
    EXPECT_EQ(given.where.at("history"), "site.toml:1: key \"history\"");
    EXPECT_EQ(given.where.at("mqtt"), "site.toml:12: [mqtt]");
    // A key that is not in the file has no entry, so code that looks one up must allow for that;
    // at() would throw.
    EXPECT_EQ(given.where.count("plugin"), 0u);
    EXPECT_EQ(given.buses[0].meters[0].settingsWhere, "site.toml:11: bus \"line1\" meter 1: key \"settings\"");
    // This text has no bus either, yet the message is about history, so the path is checked before
    // the missing bus is reported.
    EXPECT_EQ(ErrorOf("history = \"" + fifo + "\"\n"),
              "site.toml:1: key \"history\": \"" + fifo + "\" is a FIFO, not a regular file");
}

// --- good configurations ---

TEST(CollectorConfig, OmittedKeysTakeTheirDefaults)
{
    const CollectorConfig config = Parse(kMinimalRtu);
    EXPECT_EQ(config.path, "/etc/dds/site.toml");
    EXPECT_EQ(config.plugin, "");
    EXPECT_EQ(config.history, "");
    EXPECT_EQ(config.json, "");
    // ASSERT, because indexing an empty vector below would be undefined behaviour.
    ASSERT_EQ(config.buses.size(), 1u);
    const auto& bus = config.buses[0];
    EXPECT_EQ(bus.name, "line1");
    EXPECT_EQ(bus.kind, BusKind::Rtu);
    EXPECT_EQ(bus.port, "/dev/ttyUSB0");
    // An rtu bus is reached through its port, so the optional address stays unset.
    EXPECT_FALSE(bus.address);
    EXPECT_EQ(bus.lineSettings.baud, 9600);
    EXPECT_EQ(bus.lineSettings.parity, tools::Parity::None);
    EXPECT_EQ(bus.lineSettings.dataBits, 8);
    EXPECT_EQ(bus.lineSettings.stopBits, 1);
    EXPECT_FALSE(bus.rs485);
    EXPECT_EQ(bus.timeoutMs, 500);
    // -1 stands for a guard time that was not given. A file cannot set it, since the accepted
    // range is 0 to 10000, so it stays distinct from an explicit 0.
    EXPECT_EQ(bus.guardMs, -1);
    EXPECT_EQ(bus.retries, 1);
    EXPECT_DOUBLE_EQ(bus.backoffMaxS, 300.0);
    EXPECT_EQ(bus.offlineAfter, 3);
    // The line of the [[bus]] header, not of the first key in it.
    EXPECT_EQ(bus.line, 2);
    ASSERT_EQ(bus.meters.size(), 1u);
    const auto& meter = bus.meters[0];
    EXPECT_EQ(meter.name, "m1");
    EXPECT_EQ(meter.slave, 1);
    EXPECT_EQ(meter.dataId, 11u);
    EXPECT_EQ(meter.settings, "");
    EXPECT_DOUBLE_EQ(meter.interval, 60.0);
    EXPECT_TRUE(meter.blockReads);
    // Taken from the bus, which itself fell back to 1.
    EXPECT_EQ(meter.retries, 1);
    EXPECT_EQ(meter.line, 6);
}

// Writing a key's documented default gives the configuration that leaving it
// out gives, for every key of every table that has a literal default.
TEST(CollectorConfig, DocumentedDefaultsAreTheDefaults)
{
    // Builds the smallest text that loads for a kind, with room for one extra bus key or meter
    // key. In TOML a key belongs to the last header above it, so busKey has to come before
    // [[bus.meter]] and meterKey at the very end.
    const auto busText = [](BusKind kind, const std::string& busKey, const std::string& meterKey) {
        std::string t = "[[bus]]\nname = \"b\"\nkind = \"" + std::string(collect::keys::KindText(kind)) + "\"\n";
        // rtu needs a port and the two network kinds need an address; giving the wrong one of the
        // two is an error.
        t += kind == BusKind::Rtu ? "port = \"/dev/ttyS0\"\n" : "address = \"gw:502\"\n";
        t += busKey + "[[bus.meter]]\nname = \"m\"\nslave = 1\ndata_id = 1\n" + meterKey;
        return t;
    };
    // The literal is pasted in as it stands, so a string default must carry its own quotes in the
    // key table. A key named baud with the literal 9600 would become the line "baud = 9600".
    const auto line = [](const auto& key) { return std::string(key.name) + " = " + key.defaultLiteral + "\n"; };
    // Counts bus keys only. If the literals or the kind bits were lost, the loops would skip those
    // keys and the test would pass having compared none of them; the check at the end prevents
    // that.
    int checked = 0;
    for (BusKind kind : {BusKind::Rtu, BusKind::Tcp, BusKind::RtuOverTcp}) {
        // The baseline is built anew for each kind, since kind and address are part of the dump.
        const std::string plain = Dump(Parse(busText(kind, "", "")));
        for (const auto& key : collect::keys::kSiteTable) {
            // An empty literal marks a key without a literal default, which is skipped. The first
            // character is read directly, so the tables must hold an empty string there and not a
            // null pointer.
            if (*key.defaultLiteral) {
                // The site key goes in front of the bus text, because after a header it would
                // belong to that table.
                EXPECT_EQ(Dump(Parse(line(key) + busText(kind, "", ""))), plain) << key.name;
            }
        }
        for (const auto& key : collect::keys::kBusTable) {
            // appliesTo holds one bit per bus kind. A key that does not apply to this kind is
            // refused even with its default value, so it has to be left out here.
            if (*key.defaultLiteral && (key.appliesTo & collect::keys::KindBit(kind))) {
                EXPECT_EQ(Dump(Parse(busText(kind, line(key), ""))), plain) << key.name;
                ++checked;
            }
        }
        for (const auto& key : collect::keys::kMeterTable) {
            if (*key.defaultLiteral) {
                // The bus in this text sets nothing itself, so the value a meter inherits is the
                // default too, and writing the literal must not change it.
                EXPECT_EQ(Dump(Parse(busText(kind, "", line(key)))), plain) << key.name;
            }
        }
    }
    EXPECT_GT(checked, 0) << "no key with a literal default was tried";
}

// Each bucket level's retention by its key; the 4-hour buckets are kept as
// long as the hours unless their own key is given, in either order.
TEST(CollectorConfig, RetentionPerLevel)
{
    using Days = std::array<int, hostlib::kLevelCount>; // minute, 5-minute, hour, 4-hour, day
    // In the last row the 4-hour key comes first and still keeps its 900 when the hours are set to
    // 400 after it. The fallback therefore cannot simply be copied when the hour key is read. In
    // the row before it an explicit 0 is kept as well, and not taken for a key left out.
    const struct {
        const char* keys;
        Days days;
    } cases[] = {
        {"", {92, 35, 3660, 3660, 0}},
        {"history_minute_days = 10\nhistory_5_minute_days = 20\n", {10, 20, 3660, 3660, 0}},
        {"history_hour_days = 400\n", {92, 35, 400, 400, 0}},
        {"history_hour_days = 400\nhistory_4_hour_days = 0\n", {92, 35, 400, 0, 0}},
        {"history_4_hour_days = 900\nhistory_hour_days = 400\n", {92, 35, 400, 900, 0}},
    };
    for (const auto& c : cases) {
        // The retention keys are top-level, so they are put in front of the bus.
        EXPECT_EQ(Parse(c.keys + std::string(kMinimalRtu)).historyOptions.keepDays, c.days) << c.keys;
    }
    // 0 is accepted for the 4-hour buckets but must be refused for the 5-minute ones. Only the
    // presence of an error is checked, not its wording.
    EXPECT_NE(ErrorOf("history_5_minute_days = 0\n" + std::string(kMinimalRtu)), "") << "5-minute buckets for ever";
}

// Three meters show the three sources of a value: the bus, the meter itself, and the built-in
// default.
TEST(CollectorConfig, MetersTakeTheirBusDefaultsUnlessTheySetTheirOwn)
{
    const CollectorConfig config = Parse(R"(
[[bus]]
name = "line1"
kind = "rtu"
port = "/dev/ttyUSB0"
interval_s = 10
block_reads = false
retries = 3

  [[bus.meter]]
  name = "inherits"
  slave = 1
  data_id = 1

  [[bus.meter]]
  name = "own"
  slave = 2
  data_id = 2
  interval_s = 0.25
  block_reads = true
  retries = 0

[[bus]]
name = "gw"
kind = "tcp"
address = "gw:502"

  [[bus.meter]]
  name = "defaults"
  slave = 1
  data_id = 3
)");
    ASSERT_EQ(config.buses.size(), 2u);
    const auto& line = config.buses[0].meters;
    ASSERT_EQ(line.size(), 2u);
    EXPECT_DOUBLE_EQ(line[0].interval, 10.0);
    EXPECT_FALSE(line[0].blockReads);
    EXPECT_EQ(line[0].retries, 3);
    // The meter's own keys win over the bus values 10, false and 3. Its retries of 0 must count as
    // set, or it would wrongly get the bus's 3.
    EXPECT_DOUBLE_EQ(line[1].interval, 0.25);
    EXPECT_TRUE(line[1].blockReads);
    EXPECT_EQ(line[1].retries, 0);
    // The first bus's values do not leak into the next bus.
    const auto& gw = config.buses[1].meters;
    ASSERT_EQ(gw.size(), 1u);
    EXPECT_DOUBLE_EQ(gw[0].interval, 60.0);
    EXPECT_TRUE(gw[0].blockReads);
    EXPECT_EQ(gw[0].retries, 1);
}

TEST(CollectorConfig, RelativePathsAreTakenFromTheFilesFolder)
{
    // Relative values are joined to the file's folder and then tidied: "../var/site.db" becomes
    // /etc/dds/../var/site.db and so /etc/var/site.db. Absolute paths stay as they are. For json,
    // "-" must not become a file in that folder, and an empty value must not become the folder
    // itself.
    const struct {
        const char* key;
        const char* value;
        const char* expected;
    } cases[] = {
        {"history", "site.db", "/etc/dds/site.db"},
        {"history", "../var/site.db", "/etc/var/site.db"},
        {"history", "/var/lib/dds/site.db", "/var/lib/dds/site.db"},
        {"plugin", "lib/./dds3366d.so", "/etc/dds/lib/dds3366d.so"},
        {"json", "rounds.jsonl", "/etc/dds/rounds.jsonl"},
        {"json", "-", "-"},
        {"json", "", ""},
    };
    for (const auto& c : cases) {
        const CollectorConfig config = Parse(std::string(c.key) + " = \"" + c.value + "\"\n" + kMinimalRtu);
        // Everything that is not history or plugin is read from json, so a row for another key
        // needs a branch of its own here.
        const std::string& got = std::string(c.key) == "history" ? config.history
                                 : std::string(c.key) == "plugin" ? config.plugin
                                                                   : config.json;
        EXPECT_EQ(got, c.expected) << c.key << " = " << c.value;
    }
    // Appended at the end, the key lands in the meter's table.
    const CollectorConfig meter = Parse(std::string(kMinimalRtu) + "settings = \"meters/m1.json\"\n");
    EXPECT_EQ(meter.buses[0].meters[0].settings, "/etc/dds/meters/m1.json");
}

// One bus of each kind, with values at the edges of their ranges: slave 247 is the highest
// allowed, and the data ids 0 and 4294967295 are the two ends of 32 bits.
TEST(CollectorConfig, EveryBusKindWithItsOwnKeys)
{
    const CollectorConfig config = Parse(R"(
[[bus]]
name = "line1"
kind = "rtu"
port = "/dev/ttyAMA0"
baud = 19200
parity = "even"
data_bits = 7
stop_bits = 2
rs485 = true
timeout_ms = 800
guard_ms = 0
backoff_max_s = 42.5
offline_after = 5
  [[bus.meter]]
  name = "a"
  slave = 247
  data_id = 0
[[bus]]
name = "gw"
kind = "tcp"
address = "[fe80::1]:1502"
  [[bus.meter]]
  name = "b"
  slave = 1
  data_id = 4294967295
[[bus]]
name = "barn"
kind = "rtu-tcp"
address = "10.0.0.9:4001"
baud = 4800
parity = "odd"
  [[bus.meter]]
  name = "c"
  slave = 1
  data_id = 2
  interval_s = 5
)");
    ASSERT_EQ(config.buses.size(), 3u);
    const auto& rtu = config.buses[0];
    EXPECT_EQ(rtu.kind, BusKind::Rtu);
    EXPECT_EQ(rtu.port, "/dev/ttyAMA0");
    EXPECT_EQ(rtu.lineSettings.baud, 19200);
    EXPECT_EQ(rtu.lineSettings.parity, tools::Parity::Even);
    EXPECT_EQ(rtu.lineSettings.dataBits, 7);
    EXPECT_EQ(rtu.lineSettings.stopBits, 2);
    EXPECT_TRUE(rtu.rs485);
    EXPECT_EQ(rtu.timeoutMs, 800);
    // An explicit 0 must survive as 0 and not turn into the -1 of an omitted key.
    EXPECT_EQ(rtu.guardMs, 0);
    EXPECT_DOUBLE_EQ(rtu.backoffMaxS, 42.5);
    EXPECT_EQ(rtu.offlineAfter, 5);
    EXPECT_EQ(rtu.meters[0].slave, 247);
    EXPECT_EQ(rtu.meters[0].dataId, 0u);

    const auto& tcp = config.buses[1];
    EXPECT_EQ(tcp.kind, BusKind::Tcp);
    // Reading an empty optional would be undefined behaviour, so the test stops here if the
    // address is missing.
    ASSERT_TRUE(tcp.address);
    // The brackets only separate the colons of an IPv6 address from the one before the port, so
    // they are not part of the host.
    EXPECT_EQ(tcp.address->host, "fe80::1");
    EXPECT_EQ(tcp.address->port, "1502");
    EXPECT_EQ(tcp.meters[0].dataId, 4294967295u);

    const auto& rtuTcp = config.buses[2];
    EXPECT_EQ(rtuTcp.kind, BusKind::RtuOverTcp);
    ASSERT_TRUE(rtuTcp.address);
    EXPECT_EQ(rtuTcp.address->host, "10.0.0.9");
    EXPECT_EQ(rtuTcp.address->port, "4001");
    EXPECT_EQ(rtuTcp.lineSettings.baud, 4800); // the line timing behind the serial server
    EXPECT_EQ(rtuTcp.lineSettings.parity, tools::Parity::Odd);
    EXPECT_DOUBLE_EQ(rtuTcp.meters[0].interval, 5.0); // an integer where a number is expected
    EXPECT_EQ(rtuTcp.line, 27);
    EXPECT_EQ(rtuTcp.meters[0].line, 33);
}

// The same slave on two buses, and meters on two TCP gateways at one
// address, are two different meters.
TEST(CollectorConfig, UniquenessIsPerBusWhereItShouldBe)
{
    // Both buses use gw:502, which is fine for tcp, while the table of bad configurations refuses
    // one address for two rtu-tcp buses because a serial line has one master. Meter names and data
    // ids still have to differ across buses, so they do here.
    const CollectorConfig config = Parse(R"(
[[bus]]
name = "gw-a"
kind = "tcp"
address = "gw:502"
  [[bus.meter]]
  name = "a"
  slave = 1
  data_id = 1
[[bus]]
name = "gw-b"
kind = "tcp"
address = "gw:502"
  [[bus.meter]]
  name = "b"
  slave = 1
  data_id = 2
)");
    // The real check is that Parse did not throw; the count shows that the two buses were not
    // merged.
    EXPECT_EQ(config.buses.size(), 2u);
}

// --- the shipped example and the collector's guide ---

TEST(CollectorConfig, TheExampleFileLoads)
{
    const CollectorConfig config = collect::LoadCollectorConfig(EXAMPLE_CONFIG);
    // These counts and names describe the shipped example, so editing its buses or meters means
    // editing this test.
    ASSERT_EQ(config.buses.size(), 2u);
    const auto& line = config.buses[0];
    EXPECT_EQ(line.name, "line1");
    EXPECT_EQ(line.kind, BusKind::Rtu);
    ASSERT_EQ(line.meters.size(), 4u);
    const auto& gateway = config.buses[1];
    EXPECT_EQ(gateway.kind, BusKind::Tcp);
    EXPECT_EQ(gateway.meters.size(), 2u);

    // Cuts just after the last slash and keeps it: "/a/b.toml" gives "/a/". With no slash, rfind
    // returns npos, adding 1 wraps to 0, and the folder is empty.
    const std::string folder = std::string(EXAMPLE_CONFIG).substr(0, std::string(EXAMPLE_CONFIG).rfind('/') + 1);
    EXPECT_EQ(config.history, folder + "site-history.db");
    EXPECT_EQ(line.meters[0].settings, folder + "meters/main-incomer.json");
}

// Every key of every table is shown in the example, set or commented out.
TEST(CollectorConfig, TheExampleShowsEveryKey)
{
    // Searched as plain text, because a parsed configuration would no longer show the keys that
    // are commented out.
    const std::string example = ReadFile(EXAMPLE_CONFIG);
    // ReadFile gives "" for a file it cannot read. Without this stop, every key would be reported
    // as not shown.
    ASSERT_FALSE(example.empty());
    const auto check = [&](const auto& table) {
        for (const auto& key : table) {
            const std::string name = key.name;
            // An array of tables may carry a parent, as in [[bus.meter]]. The other two forms must
            // start a line, with or without a comment sign, so a longer name that merely ends in
            // the key does not count. A plain key needs exactly one space on each side of the
            // equals sign: "# baud = 9600" matches and "baud=9600" does not.
            const std::regex shown(key.type == collect::keys::Type::Tables  ? "\\[\\[([a-z]+\\.)?" + name + "\\]\\]"
                                   : key.type == collect::keys::Type::Table ? "(^|\\n)#?[ \\t]*\\[" + name + "\\]"
                                                                            : "(^|\\n)[ \\t]*#?[ \\t]*" + name + " = ");
            EXPECT_TRUE(std::regex_search(example, shown)) << name << " is not in the example";
        }
    };
    check(collect::keys::kSiteTable);
    check(collect::keys::kBusTable);
    check(collect::keys::kMeterTable);
    check(collect::keys::kMqttTable);
    check(collect::keys::kMetricsTable);
}

// Keeps the guide in step with the code: the reference text is generated and must appear there
// word for word, and the sample below the same heading must load.
TEST(CollectorConfig, TheGuideCarriesTheGeneratedReferenceAndALoadableExample)
{
    const std::string readme = ReadFile(CONFIG_GUIDE_PATH);
    const auto section = readme.find("## Collector configuration");
    // Also fails when the guide could not be read, since its text is then empty.
    ASSERT_NE(section, std::string::npos);
    const std::string reference = collect::ConfigurationReference();
    // The search begins at the heading, so a copy earlier in the guide does not count. On failure
    // the full expected text is printed, ready to be put into the guide.
    EXPECT_NE(readme.find(reference, section), std::string::npos)
        << "the guide's key reference differs from the key tables; it should read:\n"
        << reference;

    const std::string fence = "```toml\n";
    // Takes the first TOML block after the heading; another one placed ahead of the sample would
    // be tested in its stead.
    const auto begin = readme.find(fence, section);
    ASSERT_NE(begin, std::string::npos);
    // The opening fence starts with the same three backticks, so the search for the closing one
    // has to begin after it.
    const auto end = readme.find("```", begin + fence.size());
    ASSERT_NE(end, std::string::npos);
    // The opening fence is 8 characters long with its line break. With begin at 100 and end at
    // 150, the sample is the 42 characters from 108 to 149.
    const std::string example = readme.substr(begin + fence.size(), end - begin - fence.size());
    // A fault in the sample makes Parse throw, which fails the test.
    EXPECT_FALSE(Parse(example).buses.empty());
}

} // namespace
