#include "collector_config_keys.h"

#include "line_timing.h"

namespace collect::keys {

unsigned KindBit(BusKind kind)
{
    switch (kind) {
    case BusKind::Tcp:
        return kTcp;
    case BusKind::RtuOverTcp:
        return kRtuOverTcp;
    case BusKind::Rtu:
        break;
    }
    return kRtu;
}

const char* KindText(BusKind kind)
{
    switch (kind) {
    case BusKind::Tcp:
        return "tcp";
    case BusKind::RtuOverTcp:
        return "rtu-tcp";
    case BusKind::Rtu:
        break;
    }
    return "rtu";
}

namespace {

constexpr unsigned kSerialLine = kRtu | kRtuOverTcp; // keys of the RS-485 line itself
constexpr unsigned kNetwork = kTcp | kRtuOverTcp;    // keys of a TCP connection
constexpr double kMaxInterval = 86400.0;             // one day
constexpr double kMaxRetries = 10.0;

BusKind ParseKind(const std::string& text)
{
    if (text == "tcp") {
        return BusKind::Tcp;
    }
    if (text == "rtu-tcp") {
        return BusKind::RtuOverTcp;
    }
    return BusKind::Rtu; // the choice has been checked against the key's list
}

using S = CollectorConfig;
const Key<S> kSiteKeys[] = {
    {"plugin", Type::Path, 0, 0, "", kAnyKind, 0, "", "`dds3366d.so` beside the collector",
     [](S& s, const Value& v) { s.plugin = v.text; }, "the plug-in file to load"},
    {"history", Type::Path, 0, 0, "", kAnyKind, 0, "", "none",
     [](S& s, const Value& v) { s.history = v.text; },
     "SQLite history file, created if missing: every stored record under its meter's data id"},
    {"json", Type::Output, 0, 0, "", kAnyKind, 0, "", "none",
     [](S& s, const Value& v) { s.json = v.text; },
     "JSON lines, one object per round of any meter: `-` for standard output, or a file to append to"},
    {"bus", Type::Tables, 0, 0, "", kAnyKind, kAnyKind, "", "", nullptr,
     "the buses, one `[[bus]]` table each"},
};

using B = BusDraft;
const Key<B> kBusKeys[] = {
    {"name", Type::Name, 0, 0, "", kAnyKind, kAnyKind, "", "",
     [](B& b, const Value& v) { b.bus.name = v.text; }, "the bus's name, unique on the site"},
    {"kind", Type::Choice, 0, 0, "rtu|tcp|rtu-tcp", kAnyKind, kAnyKind, "", "",
     [](B& b, const Value& v) { b.bus.kind = ParseKind(v.text); },
     "`rtu`: a serial port; `tcp`: a Modbus TCP gateway (the slave is the unit id); "
     "`rtu-tcp`: RTU frames through a transparent serial server"},
    {"port", Type::String, 0, 0, "", kRtu, kRtu, "", "",
     [](B& b, const Value& v) { b.bus.port = v.text; }, "the serial device, e.g. `/dev/ttyUSB0`"},
    {"address", Type::Address, 0, 0, "", kNetwork, kNetwork, "", "",
     [](B& b, const Value& v) { b.bus.address = v.address; },
     "the gateway or serial server, e.g. `192.168.1.50:502` or `[fe80::1]:502`"},
    {"baud", Type::Integer, 1, 4000000, "", kSerialLine, 0, "9600", "",
     [](B& b, const Value& v) { b.bus.lineSettings.baud = static_cast<int>(v.integer); },
     "the line's baud rate; behind a serial server, its RS-485 side's, which sets the silence "
     "between requests and the guard time"},
    {"parity", Type::Choice, 0, 0, "none|even|odd", kSerialLine, 0, "\"none\"", "",
     [](B& b, const Value& v) { b.bus.lineSettings.parity = tools::ParseParity(v.text); },
     "the line's parity"},
    {"data_bits", Type::Integer, 7, 8, "", kSerialLine, 0, "8", "",
     [](B& b, const Value& v) { b.bus.lineSettings.dataBits = static_cast<int>(v.integer); },
     "the line's data bits"},
    {"stop_bits", Type::Integer, 1, 2, "", kSerialLine, 0, "1", "",
     [](B& b, const Value& v) { b.bus.lineSettings.stopBits = static_cast<int>(v.integer); },
     "the line's stop bits"},
    {"rs485", Type::Boolean, 0, 0, "", kRtu, 0, "false", "",
     [](B& b, const Value& v) { b.bus.rs485 = v.flag; },
     "switch the port to the kernel's RS-485 mode (where the driver has it)"},
    {"timeout_ms", Type::Integer, 1, 60000, "", kAnyKind, 0, "500", "",
     [](B& b, const Value& v) { b.bus.timeoutMs = static_cast<int>(v.integer); },
     "deadline of one request's whole reply"},
    {"guard_ms", Type::Integer, 0, 10000, "", kAnyKind, 0, "", "the transport's",
     [](B& b, const Value& v) { b.bus.guardMs = static_cast<int>(v.integer); },
     "quiet time on the line after a fault, before the next request"},
    {"retries", Type::Integer, 0, kMaxRetries, "", kAnyKind, 0, "1", "",
     [](B& b, const Value& v) { b.bus.retries = static_cast<int>(v.integer); },
     "resends of a request that timed out or failed its check, before the round is abandoned; "
     "the default of its meters' `retries`"},
    {"backoff_max_s", Type::Number, 1, kMaxInterval, "", kAnyKind, 0, "300", "",
     [](B& b, const Value& v) { b.bus.backoffMaxS = v.number; },
     "a meter that keeps failing is polled less and less often, down to once in this many seconds"},
    {"offline_after", Type::Integer, 1, 1000, "", kAnyKind, 0, "3", "",
     [](B& b, const Value& v) { b.bus.offlineAfter = static_cast<int>(v.integer); },
     "rounds failed in a row before a meter is marked offline (it is online again at its next good round)"},
    {"interval_s", Type::Number, 0, kMaxInterval, "", kAnyKind, 0, "60", "",
     [](B& b, const Value& v) { b.interval = v.number; },
     "the default of its meters' `interval_s`"},
    {"block_reads", Type::Boolean, 0, 0, "", kAnyKind, 0, "false", "",
     [](B& b, const Value& v) { b.blockReads = v.flag; },
     "the default of its meters' `block_reads`"},
    {"meter", Type::Tables, 0, 0, "", kAnyKind, kAnyKind, "", "", nullptr,
     "the meters on this bus, one `[[bus.meter]]` table each"},
};

using M = MeterConfig;
const Key<M> kMeterKeys[] = {
    {"name", Type::Name, 0, 0, "", kAnyKind, kAnyKind, "", "",
     [](M& m, const Value& v) { m.name = v.text; }, "the meter's name, unique on the site"},
    {"slave", Type::Integer, 1, 247, "", kAnyKind, kAnyKind, "", "",
     [](M& m, const Value& v) { m.slave = static_cast<int>(v.integer); },
     "its slave address (on `tcp`: the unit id), unique on its bus"},
    {"data_id", Type::Integer, 0, 4294967295.0, "", kAnyKind, kAnyKind, "", "",
     [](M& m, const Value& v) { m.dataId = static_cast<unsigned int>(v.integer); },
     "the device's data id, unique on the site: its records carry it, and its history rows"},
    {"settings", Type::Path, 0, 0, "", kAnyKind, 0, "", "`{}`",
     [](M& m, const Value& v) { m.settings = v.text; },
     "the device's JSON settings file, handed to `InitSetting`"},
    {"interval_s", Type::Number, 0, kMaxInterval, "", kAnyKind, 0, "", "the bus's",
     [](M& m, const Value& v) { m.interval = v.number; },
     "seconds from one round's start to the next; 0: as often as the bus allows"},
    {"block_reads", Type::Boolean, 0, 0, "", kAnyKind, 0, "", "the bus's",
     [](M& m, const Value& v) { m.blockReads = v.flag; },
     "read registers 0-16 and 500-507 in one request each and answer the plug-in's requests from "
     "them; a meter that refuses falls back to single reads"},
    {"retries", Type::Integer, 0, kMaxRetries, "", kAnyKind, 0, "", "the bus's",
     [](M& m, const Value& v) { m.retries = static_cast<int>(v.integer); },
     "resends of a request that timed out or failed its check"},
};

template <class T, std::size_t N>
constexpr std::size_t Count(const T (&)[N])
{
    return N;
}

} // namespace

const Table<CollectorConfig> kSiteTable = {
    "", "the site", "the plug-in, the outputs and the buses", kSiteKeys, Count(kSiteKeys)};
const Table<BusDraft> kBusTable = {
    "bus", "a bus", "one RS-485 line (on a serial port or behind a serial server) or one Modbus TCP gateway",
    kBusKeys, Count(kBusKeys)};
const Table<MeterConfig> kMeterTable = {
    "bus.meter", "a meter", "one meter on its bus, a device of its own", kMeterKeys, Count(kMeterKeys)};

} // namespace collect::keys
