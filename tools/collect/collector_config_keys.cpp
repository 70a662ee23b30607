/*
 * Describes the collector's configuration keys as data: a row per key holds its name, type,
 * limits, the bus kinds it goes with, its default, a setter and the text for the guide. A value
 * reaches a setter already parsed, and the setter converts it and stores it in the structure its
 * table fills: site, bus draft, meter, MQTT or metrics settings. Setters test no limits
 * themselves, so a row's limits must fit the field its setter casts to. They also do not depend on
 * the order of keys, except the two hour-bucket keys, which share a flag to reach the same result
 * either way.
 */
#include "collector_config_keys.h"

#include <string>
#include <vector>

#include "line_timing.h"

namespace collect::keys {

// Turns a bus kind into its single bit, to be tested against the kind masks in the key rows. For
// example, RtuOverTcp gives kRtuOverTcp, which is in both kSerialLine and kNetwork, while Tcp
// gives kTcp, which is in kNetwork only.
unsigned KindBit(BusKind kind)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added. Without a case of its own a new kind would leave the switch and
    // count as kRtu.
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

// Gives the spelling used in the configuration file, the reverse of ParseKind. The three words
// must stay the same here, in ParseKind and in the choice list "rtu|tcp|rtu-tcp" of the bus key
// "kind"; a kind added to one needs adding to all, and to KindBit.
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

// A serial server has an RS-485 side too, so baud, parity, data_bits and stop_bits go with rtu-tcp
// as well as rtu. The keys port and rs485 use kRtu alone, because they concern a serial device on
// this machine.
constexpr unsigned kSerialLine = kRtu | kRtuOverTcp; // keys of the RS-485 line itself
// Overlaps kSerialLine in kRtuOverTcp: an rtu-tcp bus has both an address and line settings,
// whereas a tcp bus has an address but no baud rate.
constexpr unsigned kNetwork = kTcp | kRtuOverTcp;    // keys of a TCP connection
// Upper limit of interval_s for buses and meters and of backoff_max_s. Sharing it for both
// interval_s keys means that an interval a meter takes over from its bus is also one the meter
// could have set itself.
constexpr double kMaxInterval = 86400.0;             // one day
// Shared by the retries keys of bus and meter, so an inherited count stays within the meter's own
// limits. It is a double because the limit columns serve fractional keys too, such as a minimum of
// 0.1 s; the setters cast the value itself to int.
constexpr double kMaxRetries = 10.0;

// Must run only on text that matched the choice list. It cannot report a bad word: anything other
// than "tcp" and "rtu-tcp" becomes Rtu.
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
// The default column holds a value as it would be written in TOML, with quotes around strings;
// where there is no fixed value, the next column says in words what applies instead. Both are
// empty for a key that must be given. Rows of Type::Table and Type::Tables have a null setter,
// since their content belongs to another key table, so code walking the rows must not call it.
// history_min_free_mb is widened to 64 bits before the shift by 20: 64 becomes 67108864 bytes, and
// the upper limit of 1048576 becomes 2 to the power of 40, too large for 32 bits.
const Key<S> kSiteKeys[] = {
    {"site", Type::Name, 0, 0, "", kAnyKind, 0, "", "the host name",
     [](S& s, const Value& v) { s.site = v.text; },
     "the site's name, for fleets: a `site` label on every Prometheus series, and with `[mqtt]` `site_topics` "
     "a level of every topic"},
    {"plugin", Type::Path, 0, 0, "", kAnyKind, 0, "", "`dds3366d.so` beside the collector, else the installed one",
     [](S& s, const Value& v) { s.plugin = v.text; }, "the plug-in file to load"},
    {"history", Type::Path, 0, 0, "", kAnyKind, 0, "", "none",
     [](S& s, const Value& v) { s.history = v.text; },
     "SQLite history file, created if missing: every stored record under its meter's data id"},
    {"history_raw_days", Type::Integer, 1, 3660, "", kAnyKind, 0, "31", "",
     [](S& s, const Value& v) { s.historyOptions.rawKeepDays = static_cast<int>(v.integer); },
     "days the history keeps every record; older ones live on in its minute, hour and day buckets"},
    {"history_minute_days", Type::Integer, 1, 3660, "", kAnyKind, 0, "92", "",
     [](S& s, const Value& v) { s.historyOptions.keepDays[0] = static_cast<int>(v.integer); },
     "days the history keeps its minute buckets (the page's plots of a day; exports)"},
    {"history_5_minute_days", Type::Integer, 1, 3660, "", kAnyKind, 0, "35", "",
     [](S& s, const Value& v) { s.historyOptions.keepDays[1] = static_cast<int>(v.integer); },
     "days the history keeps its 5-minute buckets (the page's plots of a week or a month)"},
    {"history_hour_days", Type::Integer, 0, 36600, "", kAnyKind, 0, "3660", "",
     [](S& s, const Value& v) {
         // keepDays is indexed by bucket level: 0 for minutes, 1 for 5 minutes, kHourLevel for
         // hours and the level after it for 4 hours. A changed order of levels would silently move
         // these settings to other buckets.
         s.historyOptions.keepDays[hostlib::kHourLevel] = static_cast<int>(v.integer);
         // The 4-hour buckets as long, unless their own key says otherwise.
         if (!s.fourHourDaysSet) {
             // The flag makes the order of the two keys irrelevant. With history_hour_days = 100
             // and history_4_hour_days = 50, hours first writes 100 to both levels and the other
             // key then replaces the second by 50; 4-hours first writes 50 and sets the flag, so
             // this line is skipped. Both ways end at 100 and 50.
             s.historyOptions.keepDays[hostlib::kHourLevel + 1] = static_cast<int>(v.integer);
         }
     },
     "days the history keeps its hour buckets (energy per hour); 0: for ever; day buckets are kept for ever"},
    {"history_4_hour_days", Type::Integer, 0, 36600, "", kAnyKind, 0, "", "as `history_hour_days`",
     [](S& s, const Value& v) {
         // Overwrites whatever the hour key may have copied here before. A value of 0 is a real
         // setting, for ever, and so cannot serve as a sign that the key was left out.
         s.historyOptions.keepDays[hostlib::kHourLevel + 1] = static_cast<int>(v.integer);
         // Keeps a later history_hour_days from replacing the value just stored. Without it the
         // result would depend on which key is handled last.
         s.fourHourDaysSet = true;
     },
     "days the history keeps its 4-hour buckets (the page's plots of a year); 0: for ever"},
    {"history_min_free_mb", Type::Integer, 0, 1048576, "", kAnyKind, 0, "64", "",
     [](S& s, const Value& v) { s.historyOptions.minFreeBytes = static_cast<uint64_t>(v.integer) << 20; },
     "below this many MB free on the history's file system, records are no longer stored one by one while the "
     "minute, hour and day buckets go on; stored again from a tenth more; shown in `/metrics`; 0: no guard"},
    {"strict_settings", Type::Boolean, 0, 0, "", kAnyKind, 0, "false", "",
     [](S& s, const Value& v) { s.strictSettings = v.flag; },
     "at start each meter's settings go through the probe's `--check-settings`, and each problem found (a "
     "key the device ignores, a threshold it misreads, nothing checked at all) is a warning naming the "
     "meter; `true`: the collector does not start then (exit status 2)"},
    {"json", Type::Output, 0, 0, "", kAnyKind, 0, "", "none",
     [](S& s, const Value& v) { s.json = v.text; },
     "JSON lines, one object per round of any meter: `-` for standard output, or a file to append to"},
    {"bus", Type::Tables, 0, 0, "", kAnyKind, kAnyKind, "", "", nullptr,
     "the buses, one `[[bus]]` table each"},
    {"mqtt", Type::Table, 0, 0, "", kAnyKind, 0, "", "none", nullptr,
     "publish every meter's rounds to an MQTT broker: the `[mqtt]` table"},
    {"metrics", Type::Table, 0, 0, "", kAnyKind, 0, "", "none", nullptr,
     "serve the values and the collector's counters to Prometheus: the `[metrics]` table"},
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
    {"quarantine_s", Type::Number, 0, 3600, "", kRtu | kRtuOverTcp, 0, "30", "",
     [](B& b, const Value& v) { b.bus.quarantineMs = static_cast<int>(v.number * 1000.0 + 0.5); },
     "how long past its timeout a slave's late reply is still awaited: until then the slave gets no other "
     "request whose reply would look the same, so that no reply late by up to this is taken for another's "
     "answer (0: only the guard time)"},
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
    {"block_reads", Type::Boolean, 0, 0, "", kAnyKind, 0, "true", "",
     [](B& b, const Value& v) { b.blockReads = v.flag; },
     "the default of its meters' `block_reads`; `false` for meters that must get the plug-in's own 20 "
     "requests"},
    {"meter", Type::Tables, 0, 0, "", kAnyKind, kAnyKind, "", "", nullptr,
     "the meters on this bus, one `[[bus.meter]]` table each"},
};

using M = MeterConfig;
// interval_s, block_reads and retries have no default value here, only the words "the bus's": when
// one is absent its setter has nothing to store, and the bus's value has to be filled in
// afterwards. clock_drift_limit_s differs, with a default of its own and no bus key behind it. The
// upper limit of data_id is the largest 32-bit unsigned number, written as a double because it
// does not fit an int; a double holds it exactly, and the setter's cast to unsigned int keeps it
// whole.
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
    {"clock_drift_limit_s", Type::Number, 0, 31622400, "", kAnyKind, 0, "300", "",
     [](M& m, const Value& v) { m.clockDriftLimitS = v.number; },
     "how far the meter's clock may be off the collector's, either way, before its `clock_drift` alarm "
     "rises (exports, see Exports); 0: no such alarm"},
};

// Used for the broker and the metrics endpoint, whose settings keep the port as a number; a bus
// keeps its address as it was parsed. The text must start with a number that fits an int, because
// std::stoi throws otherwise. "1883" gives 1883.
int PortOf(const Value& v) { return std::stoi(v.address.port); }

using Q = hostlib::MqttSettings;
// Rules between two keys, such as a password without a user name, cannot be expressed in a row and
// stand in kMqttPairings, which refers to these keys by name. Renaming a key here means renaming
// it there too. Defaults that depend on other settings, like those of outbox_file and
// configuration_url, are given in words only, so these setters leave them to be worked out
// elsewhere.
const Key<Q> kMqttKeys[] = {
    {"address", Type::Address, 0, 0, "", kAnyKind, 0, "\"127.0.0.1:1883\"", "",
     [](Q& q, const Value& v) {
         q.host = v.address.host;
         q.port = PortOf(v);
     },
     "the broker"},
    {"client_id", Type::String, 0, 0, "", kAnyKind, 0, "", "`dds3366d-collect-<host name>-<pid>`",
     [](Q& q, const Value& v) { q.clientId = v.text; }, "the collector's MQTT client id"},
    {"topic_prefix", Type::String, 0, 0, "", kAnyKind, 0, "\"dds3366d\"", "",
     [](Q& q, const Value& v) { q.topicPrefix = v.text; },
     "the first levels of every topic: `<prefix>/status`, `<prefix>/<meter>/state`, ...; no `+` or `#`"},
    {"username", Type::String, 0, 0, "", kAnyKind, 0, "", "none",
     [](Q& q, const Value& v) { q.username = v.text; }, "the user name given to the broker"},
    {"password", Type::String, 0, 0, "", kAnyKind, 0, "", "none",
     [](Q& q, const Value& v) { q.password = v.text; },
     "its password (needs `username`); keep the file `0640 root:dds3366d` then, or use `password_file`"},
    {"password_file", Type::Path, 0, 0, "", kAnyKind, 0, "", "none",
     [](Q& q, const Value& v) { q.passwordFile = v.text; },
     "a file whose first line is the password, instead of `password`; under systemd the unit's "
     "`LoadCredential=` hands it over (see Service)"},
    {"ca_file", Type::Path, 0, 0, "", kAnyKind, 0, "", "none: no TLS",
     [](Q& q, const Value& v) { q.caFile = v.text; },
     "TLS: the CA certificates (PEM) that the broker's certificate is checked against"},
    {"cert_file", Type::Path, 0, 0, "", kAnyKind, 0, "", "none",
     [](Q& q, const Value& v) { q.certFile = v.text; },
     "TLS: the collector's own certificate (PEM), for brokers that ask for one; needs `key_file`"},
    {"key_file", Type::Path, 0, 0, "", kAnyKind, 0, "", "none",
     [](Q& q, const Value& v) { q.keyFile = v.text; }, "TLS: the key of `cert_file` (PEM, no passphrase)"},
    {"keepalive_s", Type::Integer, 5, 3600, "", kAnyKind, 0, "30", "",
     [](Q& q, const Value& v) { q.keepaliveS = static_cast<int>(v.integer); }, "MQTT keep-alive interval"},
    {"queue_limit", Type::Integer, 1, 1000000, "", kAnyKind, 0, "1000", "",
     [](Q& q, const Value& v) { q.queueLimit = static_cast<std::size_t>(v.integer); },
     "messages kept while the broker is away, in memory and in `outbox_file`; beyond it the oldest are "
     "dropped and counted"},
    {"outbox_file", Type::Path, 0, 0, "", kAnyKind, 0, "", "`<history>.mqtt-outbox` beside the history; without a "
     "history none, the queue then lives in memory only",
     [](Q& q, const Value& v) { q.outboxFile = v.text; },
     "the queue kept on disk: the messages the broker has not acknowledged when the collector stops or dies "
     "are sent when it starts again, first and in order (see Exports)"},
    {"reconnect_min_s", Type::Number, 0.1, 3600, "", kAnyKind, 0, "1", "",
     [](Q& q, const Value& v) { q.reconnectMinS = v.number; },
     "first wait before connecting again; doubled after each failed attempt"},
    {"reconnect_max_s", Type::Number, 0.1, 86400, "", kAnyKind, 0, "60", "",
     [](Q& q, const Value& v) { q.reconnectMaxS = v.number; }, "longest wait between attempts"},
    {"start_timeout_s", Type::Number, 0.1, 60, "", kAnyKind, 0, "5", "",
     [](Q& q, const Value& v) { q.startTimeoutS = v.number; },
     "at start, how long to wait for the broker's answer (a refusal or a TLS failure ends the start)"},
    {"home_assistant", Type::Boolean, 0, 0, "", kAnyKind, 0, "false", "",
     [](Q& q, const Value& v) { q.homeAssistant = v.flag; },
     "publish Home Assistant discovery messages: each meter a device with its sensors"},
    {"discovery_prefix", Type::String, 0, 0, "", kAnyKind, 0, "\"homeassistant\"", "",
     [](Q& q, const Value& v) { q.discoveryPrefix = v.text; }, "Home Assistant's discovery prefix"},
    {"site_topics", Type::Boolean, 0, 0, "", kAnyKind, 0, "false", "",
     [](Q& q, const Value& v) { q.siteTopics = v.flag; },
     "put the site's name (`site`) after the prefix in every topic: `<prefix>/<site>/<meter>/state`, so "
     "that many sites can share one broker"},
    {"manufacturer", Type::String, 0, 0, "", kAnyKind, 0, "\"unknown\"", "",
     [](Q& q, const Value& v) { q.manufacturer = v.text; },
     "the meters' maker, for Home Assistant's device page"},
    {"configuration_url", Type::String, 0, 0, "", kAnyKind, 0, "",
     "the live page, when `[metrics]` serves it on an address others can reach",
     [](Q& q, const Value& v) { q.configurationUrl = v.text; },
     "the link on Home Assistant's device page (`http://` or `https://`)"},
    {"support_url", Type::String, 0, 0, "", kAnyKind, 0, "", "none",
     [](Q& q, const Value& v) { q.supportUrl = v.text; },
     "where the site's integrator gives help: the discovery's `origin`"},
};

// "a.lan, b.lan" as {"a.lan", "b.lan"}.
std::vector<std::string> HostNames(const std::string& text)
{
    // Collects characters in name and moves it to the list at each separator. Order and duplicates
    // are kept, and an empty text, or one of separators only, gives an empty list.
    std::vector<std::string> names;
    std::string name;
    // The added comma ends the last name, which would otherwise be lost, as names are stored only
    // when a separator is met.
    for (const char c : text + ",") {
        // Blanks separate names just as commas do, so "a.lan b.lan" also gives two names. Other
        // characters, line breaks included, become part of a name.
        if (c == ',' || c == ' ' || c == '\t') {
            // Separators in a row must not produce empty names. In "a.lan, b.lan" the comma stores
            // "a.lan", and the blank after it finds name empty and stores nothing.
            if (!name.empty()) {
                names.push_back(name);
            }
            name.clear();
        } else {
            name += c;
        }
    }
    return names;
}

using P = hostlib::MetricsSettings;
// allowed_hosts is a single string in the file, not a TOML array; HostNames splits it into the
// list the settings hold. A key given twice to its setter would replace the list, not extend it.
const Key<P> kMetricsKeys[] = {
    {"address", Type::Address, 0, 0, "", kAnyKind, 0, "\"127.0.0.1:9366\"", "",
     [](P& p, const Value& v) {
         p.host = v.address.host;
         p.port = PortOf(v);
     },
     "where `/metrics` is served; `0.0.0.0:9366` for every interface"},
    {"threads", Type::Integer, 1, 64, "", kAnyKind, 0, "2", "",
     [](P& p, const Value& v) { p.threads = static_cast<int>(v.integer); }, "requests answered at once (a connection waits for its request without holding one)"},
    {"timeout_ms", Type::Integer, 100, 60000, "", kAnyKind, 0, "5000", "",
     [](P& p, const Value& v) { p.timeoutMs = static_cast<int>(v.integer); },
     "from a connection's accept to the end of its request, and again for reading the answer: a slower "
     "client is dropped, whatever its pace"},
    {"allowed_hosts", Type::String, 0, 0, "", kAnyKind, 0, "", "none",
     [](P& p, const Value& v) { p.allowedHosts = HostNames(v.text); },
     "more names the endpoint answers to, separated by commas (a DNS name of the unit, a proxy's); besides "
     "them it answers to its own address, `localhost`, `127.0.0.1` and `[::1]`, and any other `Host` gets 421, "
     "so that a web page cannot read it through a name of its own (DNS rebinding)"},
    {"page", Type::Boolean, 0, 0, "", kAnyKind, 0, "true", "",
     [](P& p, const Value& v) { p.page = v.flag; },
     "also serve the live page at `/`: every meter's state, values and alarms, and plots from the history "
     "(see Live page)"},
};

// Takes the length from the array's type, so it can be used in constant expressions and follows
// each added row. A pointer does not match the parameter and fails to compile, where dividing
// sizes would give a wrong number.
template <class T, std::size_t N>
constexpr std::size_t Count(const T (&)[N])
{
    return N;
}

} // namespace

// The empty name stands for the top level of the file, whose keys are under no table heading. The
// row count is handed over beside the array here and in the tables below, and must be taken from
// the same array.
const Table<CollectorConfig> kSiteTable = {
    "", "the site", "the plug-in, the outputs and the buses", kSiteKeys, Count(kSiteKeys)};
// Fills a BusDraft and not the finished bus, because the meters' defaults for interval_s and
// block_reads have to be held until the meters are read.
const Table<BusDraft> kBusTable = {
    "bus", "a bus", "one RS-485 line (on a serial port or behind a serial server) or one Modbus TCP gateway",
    kBusKeys, Count(kBusKeys)};
// The dotted name follows the nesting in the file: each [[bus.meter]] belongs to the [[bus]] above
// it, which is where its inherited values come from.
const Table<MeterConfig> kMeterTable = {
    "bus.meter", "a meter", "one meter on its bus, a device of its own", kMeterKeys, Count(kMeterKeys)};
const Table<hostlib::MqttSettings> kMqttTable = {
    "mqtt", "the MQTT export", "the MQTT export: a retained JSON state message per meter and round, alarm events, "
    "the collector's status (see Exports)", kMqttKeys, Count(kMqttKeys)};
const Table<hostlib::MetricsSettings> kMetricsTable = {
    "metrics", "the Prometheus export", "the Prometheus export: an HTTP endpoint `/metrics` (see Exports), and the live "
    "page on the same endpoint",
    kMetricsKeys, Count(kMetricsKeys)};

// In each row, true means that the two keys exclude each other, and false that the first needs the
// second. The needs work in one direction: a username without a password and a ca_file without a
// certificate are both fine. They also chain: key_file needs cert_file, which needs ca_file, so a
// client key calls for all three although no row pairs key_file with ca_file. cert_file and
// key_file need each other, hence two rows.
const KeyPairing kMqttPairings[] = {
    {"password_file", "password", true, "give the password or its file, not both"},
    {"password", "username", false, "a password needs a user name"},
    {"password_file", "username", false, "a password needs a user name"},
    {"cert_file", "key_file", false, "a client certificate needs its key file"},
    {"key_file", "cert_file", false, "a key needs its certificate"},
    {"cert_file", "ca_file", false, "a client certificate needs the CA file (TLS)"},
};
// Taken from the array, so a new pairing is counted without a change here.
const std::size_t kMqttPairingCount = Count(kMqttPairings);

} // namespace collect::keys
