// The site collector's configuration: the buses it polls and the meters on
// each, as read from its TOML file (collector_config_file.*).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history_options.h"
#include "host_port.h"
#include "line_timing.h"
#include "metrics_settings.h"
#include "mqtt_settings.h"

namespace collect {

enum class BusKind {
    Rtu,       // a serial port with its line settings
    Tcp,       // a Modbus TCP gateway (MBAP, unit id = slave)
    RtuOverTcp // raw RTU frames through a transparent serial server
};

struct MeterConfig {
    std::string name;            // unique on the site
    int slave = 1;               // 1..247, unique on its bus
    unsigned int dataId = 1;     // unique on the site
    std::string settings;        // JSON settings file for InitSetting; empty: {}
    double interval = 60.0;      // seconds between round starts
    bool blockReads = true;      // read the contiguous spans in one request each
    int retries = -1;            // per request; -1: the bus's value (the file loader always fills it in)
    double clockDriftLimitS = 300.0; // the clock-drift alarm past this many seconds either way; 0: none
    int line = 0;                // line of the [[bus.meter]] table in the file, for messages
    // Where the file gives `settings` ("site.toml:9: bus \"line1\" meter 1: key \"settings\""),
    // for the messages about that file; empty when not given.
    std::string settingsWhere;
};

struct BusConfig {
    std::string name;            // unique on the site
    BusKind kind = BusKind::Rtu;
    std::string port;            // Rtu: the serial device
    std::optional<tools::HostPort> address; // Tcp, RtuOverTcp: host and port
    tools::LineSettings lineSettings;       // Rtu, RtuOverTcp: baud, parity, data and stop bits
    bool rs485 = false;          // Rtu: the kernel's RS-485 mode
    int timeoutMs = 500;         // whole-reply deadline of one request
    int guardMs = -1;            // quiet time after a fault; -1: the transport's default
    int quarantineMs = 30000;    // Rtu, RtuOverTcp: a late reply awaited this long past the timeout
    int retries = 1;             // per request, before the round is abandoned
    double backoffMaxS = 300.0;  // cap of the poll interval of a meter that keeps failing
    int offlineAfter = 3;        // rounds failed in a row before a meter is marked offline
    std::vector<MeterConfig> meters;
    int line = 0;                // line of the [[bus]] table in the file
};

// The store's defaults with the collector's disk guard (history_min_free_mb).
inline hostlib::HistoryOptions DefaultHistoryOptions()
{
    hostlib::HistoryOptions o;
    o.minFreeBytes = uint64_t{64} << 20;
    return o;
}

struct CollectorConfig {
    std::string path;            // the file it came from
    std::string site;            // the site's name; empty: the host name
    std::string plugin;          // plug-in file; empty: the default search
    std::string history;         // SQLite history file; empty: none
    hostlib::HistoryOptions historyOptions = DefaultHistoryOptions(); // its retention and guards
    bool fourHourDaysSet = false; // history_4_hour_days given: history_hour_days no longer sets it
    bool strictSettings = false; // a problem in a meter's settings stops the start (else a warning)
    std::string json;            // JSON lines: "-" standard output, a file path, or empty: none
    std::vector<BusConfig> buses;
    std::optional<hostlib::MqttSettings> mqtt;       // [mqtt]: publish to a broker; none: no MQTT
    std::optional<hostlib::MetricsSettings> metrics; // [metrics]: serve /metrics; none: no endpoint
    // Where the file gives "plugin", "history" and "json" ("site.toml:3: key \"history\""), and
    // its "mqtt" and "metrics" tables ("site.toml:20: [mqtt]"), for the messages of the setup.
    std::map<std::string, std::string> where;
};

// `message` behind the place of `key` in the file ("site.toml:3: key \"history\": cannot open
// history ..."), or alone when the file does not give the key.
inline std::string AtKey(const CollectorConfig& config, const std::string& key, const std::string& message)
{
    const auto it = config.where.find(key);
    return it == config.where.end() ? message : it->second + ": " + message;
}

} // namespace collect
