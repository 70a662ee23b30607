// What the probe shows of each completed round.
//
// By default a table, one row per register-map value: its English name, the
// exact value decoded from the published record with its unit (10.504 A;
// a coded register in English: "9600 bps, no parity"),
// with --raw the register words, and beside it the value the plug-in
// publishes (the 801 snapshot, whose integer members truncate: 10) under its
// published name. Below the rows, a line for each alarm raised or cleared
// and for each AO report; with -v every check event of the round.
//
// With --json one JSON object per round on its own stream:
//   {"round": N, "record": "<hex of the published bytes>", "values": {...801...},
//    "exact": {"current": {"value": 10.504, "unit": "A"}, ...},
//    "meter_clock": "YYYY-MM-DD HH:MM:SS", "events": [...]}
// ("exact" as in the exports' state message; "exact" and "meter_clock" only
// when the record is a whole record). A record restored from the history is
// shown the same way, as round 0 with "restored": true.
//
// Texts that are not valid UTF-8 (names and ids from settings files) are
// shown with U+FFFD in place of the bad bytes, so every JSON line is valid
// UTF-8. A write to the output that fails (a closed pipe, a full disk)
// throws OutputError: the front-end stops.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "round_report.h"

namespace hostlib {

// The round output could not be written; what() is the reason.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The same value with every text (member names too) made valid UTF-8.
Json::Value WithValidUtf8(const Json::Value& value);

struct RoundOutputOptions {
    enum class Level {
        Quiet,   // no table, no alarm lines: only errors (abandoned rounds, writes not acknowledged)
        Normal,  // the table, alarm changes and AO reports
        Verbose, // and every check event of every round
    };
    Level level = Level::Normal;
    bool raw = false; // the register words in the table
    // Called before anything is printed (the plug-in's pending lines first).
    std::function<void()> beforeOutput;
};

class RoundOutput : public RoundReport {
public:
    // Table on `table`; or, when `json` is given, JSON lines written there.
    explicit RoundOutput(std::ostream& table, std::FILE* json = nullptr, RoundOutputOptions options = {});

    void Round(unsigned long number, const std::vector<unsigned char>& record, const Json::Value& values,
               const Json::Value& events, bool restored = false) override;
    // On standard error: "<program>: round N abandoned: <reason>".
    void Abandoned(unsigned long number, RoundEnd end, const std::string& reason) override;
    // On the table stream, or on standard error beside JSON; quiet: only a
    // write that was not acknowledged, on standard error.
    void WriteOutcome(const std::string& command, const std::string& outcome) override;

    // The JSON line of one round (no newline).
    static std::string JsonLine(unsigned long number, const std::vector<unsigned char>& record,
                                const Json::Value& values, const Json::Value& events, bool restored);
    // The table rows of one round (after its "round N" line), each ending in a newline.
    static std::string TableRows(const std::vector<unsigned char>& record, const Json::Value& values, bool raw);

private:
    // The lines of the round's events that are shown: alarms raised or
    // cleared (against the states seen so far), AO reports, and with -v all.
    std::string EventLines(const Json::Value& events);

    std::ostream& table_;
    std::FILE* json_;
    RoundOutputOptions options_;
    std::map<std::string, bool> alarms_; // alarm id -> active, as last reported
};

} // namespace hostlib
