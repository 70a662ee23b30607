// What a round driver tells its front-end about each round: a completed
// round with the record it published, the 801 snapshot and the check events;
// an abandoned round with its reason; the outcome of a register write. The
// probe prints them (RoundOutput, tools/probe/); the collector writes them
// per meter (MeterReport, tools/collect/).
#pragma once

#include <string>
#include <vector>

#include <json/json.h>

namespace hostlib {

enum class RoundEnd { Completed, Timeout, Error, Interrupted };

// "completed", "timeout", "error", "interrupted": the end as the JSON lines
// and the page name it.
inline const char* RoundEndText(RoundEnd end)
{
    switch (end) {
    case RoundEnd::Timeout:
        return "timeout";
    case RoundEnd::Interrupted:
        return "interrupted";
    case RoundEnd::Completed:
        return "completed";
    case RoundEnd::Error:
        break;
    }
    return "error";
}

// The start of the reason of a round whose replies were in doubt: it was
// neither published nor stored.
constexpr const char* kNotPublished = "not published: ";
// After kNotPublished: the record held a value no meter measures.
constexpr const char* kImplausible = "implausible record: ";

class RoundReport {
public:
    virtual ~RoundReport() = default;

    // `restored`: the record came from the history, not from the meter.
    virtual void Round(unsigned long number, const std::vector<unsigned char>& record, const Json::Value& values,
                       const Json::Value& events, bool restored = false) = 0;
    // A round that was attempted and did not complete (Timeout or Error).
    virtual void Abandoned(unsigned long number, RoundEnd end, const std::string& reason) = 0;
    // The outcome of a register write ("acknowledged", ...).
    virtual void WriteOutcome(const std::string& command, const std::string& outcome) = 0;
};

} // namespace hostlib
