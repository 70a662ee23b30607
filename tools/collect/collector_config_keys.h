// The keys of the collector's configuration file: one declarative table per
// TOML table, each key with its value type, range or choices, the bus kinds it
// applies to, its default, its setter and its help text. The loader
// (collector_config_file.cpp) walks these tables, and the reference in docs/collector.md
// is generated from them; a new section of the file is a new table here.
#pragma once

#include <cstddef>
#include <string>

#include "collector_config.h"
#include "host_port.h"

namespace collect::keys {

enum class Type {
    String,  // a non-empty string, taken as written
    Name,    // 1 to 64 letters, digits, '_', '-' or '.'
    Path,    // a file; relative to the configuration file's folder; "": none
    Output,  // "-" (standard output) or a Path
    Integer, // an integer from min to max
    Number,  // an integer or a float, finite, from min to max
    Boolean,
    Choice,  // one of the words in choices, separated by '|'
    Address, // "HOST:PORT", port 1 to 65535
    Tables,  // an array of tables ([[bus]], [[bus.meter]]), walked by the loader
    Table    // one table ([mqtt], [metrics]), walked by the loader
};

// The bus kinds a key applies to, as a mask. Keys of tables that have no
// kinds use kAnyKind.
enum KindMask : unsigned { kRtu = 1u, kTcp = 2u, kRtuOverTcp = 4u, kAnyKind = 7u };

unsigned KindBit(BusKind kind);
const char* KindText(BusKind kind); // as written in the file: "rtu", "tcp", "rtu-tcp"

// A checked value, as the setters receive it.
struct Value {
    std::string text;      // String, Name, Choice; Path and Output resolved
    long long integer = 0; // Integer
    double number = 0.0;   // Number
    bool flag = false;     // Boolean
    tools::HostPort address;
};

template <class Target>
struct Key {
    const char* name;
    Type type;
    double min, max;            // Integer, Number
    const char* choices;        // Choice
    unsigned appliesTo;         // bus kinds where the key may be given
    unsigned requiredFor;       // bus kinds where it must be given; kAnyKind: always; 0: never
    const char* defaultLiteral; // the default as a TOML value ("9600", "\"none\""), or ""
    const char* defaultNote;    // the default in words where it is no literal ("the bus's"), or ""
    void (*set)(Target&, const Value&);
    const char* help;
};

template <class Target>
struct Table {
    const char* path; // "" for the top level, "bus", "bus.meter"
    const char* noun; // what the table describes, for messages: "the site", "a bus"
    const char* help; // one sentence for the reference
    const Key<Target>* keys;
    std::size_t count;
    const Key<Target>* begin() const { return keys; }
    const Key<Target>* end() const { return keys + count; }
};

// Two keys of one table that go together: `key` given needs `other`, or,
// where `excludes`, must not have it beside it. Checked once the table is
// read; the message names the line of `key`.
struct KeyPairing {
    const char* key;
    const char* other;
    bool excludes;
    const char* reason;
};

// A [[bus]] table as read: the bus, and the defaults it gives its meters.
struct BusDraft {
    BusConfig bus;
    double interval = 60.0;
    bool blockReads = true;
};

extern const Table<CollectorConfig> kSiteTable;
extern const Table<BusDraft> kBusTable;
extern const Table<MeterConfig> kMeterTable;
extern const Table<hostlib::MqttSettings> kMqttTable;
extern const Table<hostlib::MetricsSettings> kMetricsTable;
extern const KeyPairing kMqttPairings[];
extern const std::size_t kMqttPairingCount;

} // namespace collect::keys
