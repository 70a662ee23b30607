// What the probe shows of each completed round: by default a readable table
// (signal, value, unit) and one line per alarm or report event; with --json
// one JSON object per round on its own stream:
//   {"round": N, "record": "<hex of the published bytes>", "values": {...},
//    "events": [...]}
// A record restored from the history is shown the same way, as round 0 with
// "restored": true.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <json/json.h>

#include "round_report.h"

namespace hostlib {

class RoundOutput : public RoundReport {
public:
    // Table on `table`; or, when `json` is given, JSON lines written there.
    explicit RoundOutput(std::ostream& table, std::FILE* json = nullptr);

    void Round(unsigned long number, const std::vector<unsigned char>& record, const Json::Value& values,
               const Json::Value& events, bool restored = false) override;
    // On standard error: "dds3366d-probe: round N abandoned: <reason>".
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
