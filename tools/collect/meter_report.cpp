/*
 * Passes what happens to one meter on to up to three places: the export sink, the JSON lines and
 * notes on standard error. The sink and the line writer may each be null. A JSON line is put
 * together from prefix_, which is fixed in the constructor, then Head's type, round and time, then
 * the event's own fields and the closing brace. The implausible_ flag links Round and Abandoned,
 * so that a run of implausible records is announced once.
 */
#include "meter_report.h"

#include <cstdio>
#include <cstring>

#include "note.h"
#include "json_text.h" // Hex
#include "wall_time.h"

namespace collect {

namespace {

std::string Number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

} // namespace

// The other initialisers read meter_ because the parameter has been moved from, so meter_ has to
// be declared before them.
MeterReport::MeterReport(MeterIdentity meter, LineWriter* lines, hostlib::ExportSink* exports)
    : meter_(std::move(meter)),
      lines_(lines),
      exports_(exports),
      exported_{meter_.name, meter_.bus, meter_.slave, meter_.dataId, meter_.interval, meter_.clockDriftLimitS},
      energy_(meter_.interval)
{
    if (exports_ != nullptr) {
        exports_->MeterAdded(exported_);
    }
    // Without indentation the writer puts no line breaks into a value, which keeps one event on
    // one line. Both settings come before prefix_, whose text is already written with this
    // builder.
    builder_["indentation"] = "";
    builder_["emitUTF8"] = true;
    prefix_ = "{\"meter\":" + Text(Json::Value(meter_.name)) + ",\"bus\":" + Text(Json::Value(meter_.bus)) +
              ",\"slave\":" + std::to_string(meter_.slave) + ",\"data_id\":" + std::to_string(meter_.dataId);
}

std::string MeterReport::Text(const Json::Value& v) { return Json::writeString(builder_, v); }

// Returns an object still open, to which the caller adds its fields and the "}". A negative round
// leaves the key out, as for "offline" and "online", which belong to no round.
std::string MeterReport::Head(const char* type, long round, Clock::time_point when) const
{
    std::string head = prefix_ + ",\"type\":\"" + type + "\"";
    if (round >= 0) {
        head += ",\"round\":" + std::to_string(round);
    }
    head += ",\"time\":\"" + hostlib::Rfc3339(when) + "\",\"epoch\":" + hostlib::EpochText(when);
    return head;
}

void MeterReport::Emit(const std::string& line)
{
    // The result of Write is not needed here, since the writer itself notes a failure.
    if (lines_ != nullptr) {
        lines_->Write(line);
    }
}

void MeterReport::Round(unsigned long number, const std::vector<unsigned char>& record, const Json::Value& values,
                        const Json::Value& events, bool restored)
{
    const auto now = Clock::now();
    // A restored record is an old one: it neither ends a run of implausible records nor reaches
    // the exports or energy_, and only gives a line of type "restored".
    if (!restored) {
        implausible_ = false;
    }
    if (exports_ != nullptr && !restored) {
        const hostlib::WallTime at = hostlib::WallTimeOf(now);
        exports_->RoundCompleted(exported_, at, record, values, events, energy_.Round(at, record));
    }
    // Emit would drop the line anyway; returning here saves turning the record and its values into
    // text.
    if (lines_ == nullptr) {
        return;
    }
    Emit(Head(restored ? "restored" : "round", static_cast<long>(number), now) + ",\"record\":\"" +
         hostlib::Hex(record) + "\",\"values\":" + Text(values) + ",\"events\":" + Text(events) + "}");
}

void MeterReport::Abandoned(unsigned long number, hostlib::RoundEnd end, const std::string& reason)
{
    if (exports_ != nullptr) {
        const auto now = Clock::now();
        exports_->RoundFailed(exported_, hostlib::WallTimeOf(now), end, reason);
    }
    const std::string implausible = std::string(hostlib::kNotPublished) + hostlib::kImplausible;
    // The reason must begin with both texts. The first is cut off for the announcement, and the
    // flag holds back further ones until a live round completes. The round is still reported as
    // abandoned below.
    if (reason.rfind(implausible, 0) == 0 && !implausible_) {
        implausible_ = true;
        const std::string why = reason.substr(std::strlen(hostlib::kNotPublished));
        Note("meter " + meter_.name + ": " + why);
        Emit(Head("implausible-record", static_cast<long>(number), Clock::now()) + ",\"reason\":" +
             Text(Json::Value(why)) + "}");
    }
    // An abandoned round goes to standard error only when there are no JSON lines to carry it.
    if (lines_ == nullptr) {
        Note("meter " + meter_.name + ": round " + std::to_string(number) + " abandoned: " + reason);
        return;
    }
    Emit(Head("abandoned", static_cast<long>(number), Clock::now()) + ",\"end\":\"" + hostlib::RoundEndText(end) +
         "\",\"reason\":" + Text(Json::Value(reason)) + "}");
}

void MeterReport::WriteOutcome(const std::string& command, const std::string& outcome)
{
    Note("meter " + meter_.name + ": " + command + ": " + outcome);
}

void MeterReport::Offline(int failures, double nextPollS)
{
    if (exports_ != nullptr) {
        const auto now = Clock::now();
        exports_->MeterOnline(exported_, hostlib::WallTimeOf(now), false);
    }
    Note("meter " + meter_.name + " (bus " + meter_.bus + ", slave " + std::to_string(meter_.slave) +
         ") is offline after " + std::to_string(failures) + " failed rounds in a row; next poll in " +
         Number(nextPollS) + " s");
    // Number writes three decimals, so a wait of 12.5 seconds appears as 12.500 in both the note
    // and the line.
    Emit(Head("offline", -1, Clock::now()) + ",\"failures\":" + std::to_string(failures) +
         ",\"next_poll_s\":" + Number(nextPollS) + "}");
}

void MeterReport::Online()
{
    if (exports_ != nullptr) {
        const auto now = Clock::now();
        exports_->MeterOnline(exported_, hostlib::WallTimeOf(now), true);
    }
    Note("meter " + meter_.name + " (bus " + meter_.bus + ", slave " + std::to_string(meter_.slave) +
         ") is online again");
    Emit(Head("online", -1, Clock::now()) + "}");
}

void MeterReport::BlockReadsOff(const std::string& reason)
{
    Note("meter " + meter_.name + ": " + reason);
    Emit(Head("block-reads-off", -1, Clock::now()) + ",\"reason\":" + Text(Json::Value(reason)) + "}");
}

void MeterReport::TwoDevices(const std::string& reason)
{
    // Gives only a JSON line and no note, unlike BlockReadsOff; without a line writer nothing is
    // put out here.
    Emit(Head("two-devices", -1, Clock::now()) + ",\"reason\":" + Text(Json::Value(reason)) + "}");
}

void MeterReport::Retried(unsigned long count)
{
    // Rounds without a retry are not passed on, so the sink sees only counts above 0.
    if (exports_ != nullptr && count > 0) {
        exports_->Retried(exported_, count);
    }
}

} // namespace collect
