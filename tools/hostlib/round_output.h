// What the probe shows of each completed round: by default a readable table
// (signal, value, unit) and one line per alarm or report event; with --json
// one JSON object per round on its own stream:
//   {"round": N, "record": "<hex of the published bytes>", "values": {...},
//    "events": [...]}
// A record restored from the history is shown the same way, as round 0 with
// "restored": true.
//
// Texts that are not valid UTF-8 (names and ids from settings files) are
// shown with U+FFFD in place of the bad bytes, so every JSON line is valid
// UTF-8. A write to the output that fails (a closed pipe, a full disk)
// throws OutputError: the front-end stops.
#pragma once

#include <cstdio>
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

class RoundOutput : public RoundReport {
public:
    // Table on `table`; or, when `json` is given, JSON lines written there.
    explicit RoundOutput(std::ostream& table, std::FILE* json = nullptr);

    void Round(unsigned long number, const std::vector<unsigned char>& record, const Json::Value& values,
               const Json::Value& events, bool restored = false) override;
    // On standard error: "<program>: round N abandoned: <reason>".
    void Abandoned(unsigned long number, RoundEnd end, const std::string& reason) override;
    // On the table stream, or on standard error beside JSON.
    void WriteOutcome(const std::string& command, const std::string& outcome) override;

    // The JSON line of one round (no newline).
    static std::string JsonLine(unsigned long number, const std::vector<unsigned char>& record,
                                const Json::Value& values, const Json::Value& events, bool restored);

private:
    void Table(unsigned long number, const std::vector<unsigned char>& record, const Json::Value& values,
               const Json::Value& events, bool restored);

    std::ostream& table_;
    std::FILE* json_;
};

// Lower-case hex of the bytes.
std::string Hex(const std::vector<unsigned char>& bytes);

} // namespace hostlib
