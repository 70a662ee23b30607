// Reading the site collector's TOML configuration file. The keys are those of
// collector_config_keys.cpp.
//
// - Every key is checked: unknown keys, wrong types and values out of range
//   are refused, at every level.
// - A meter that does not set interval_s, block_reads or retries takes its
//   bus's value (so MeterConfig::retries is never -1 after loading).
// - Relative paths (plugin, history, json, settings) are taken from the
//   configuration file's folder and made absolute.
// - Names are unique on the site (buses among buses, meters among meters),
//   data ids are unique on the site, slaves on their bus, and no serial port
//   or serial server carries two buses.
#pragma once

#include <stdexcept>
#include <string>

#include "collector_config.h"

namespace collect {

// A configuration that cannot be used. what() is one line:
// "FILE:LINE: CONTEXT: key "KEY": REASON", e.g.
// site.toml:12: bus "line1" meter 3: key "slave": duplicate slave 3 on this bus (first at line 8)
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ConfigError.
CollectorConfig LoadCollectorConfig(const std::string& path);

// The same from a text; path names it in messages and is the base of its
// relative paths. Throws ConfigError.
CollectorConfig ParseCollectorConfig(const std::string& text, const std::string& path);

// The reference of every key in Markdown, one table per TOML table, as the
// collector's guide (docs/collector.md) carries it.
std::string ConfigurationReference();

} // namespace collect
