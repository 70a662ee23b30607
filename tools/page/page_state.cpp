/*
 * Keeps the latest state of each bus and meter in memory and writes it as one JSON document. The
 * polling side reports through the event methods, which update the entry under `mutex_`; Render
 * copies the state under the same mutex and formats the copy. Meters and buses are created on
 * first mention by Find and FindBus, which expect the mutex to be held already. Counters only
 * grow, while the record, energy and failure fields hold just the latest event.
 */
#include "page_state.h"

#include <algorithm>
#include <chrono>

#include "exact_values.h"
#include "meter_clock.h"
#include "export_units.h"
#include "json_text.h"
#include "wall_time.h"

namespace page {

namespace {

using hostlib::JsonString;

// "time":"..","epoch":..
std::string TimeFields(const hostlib::WallTime& t)
{
    // The epoch goes in without quotes, as a JSON number; it is already decimal text, so no digits
    // are lost through a double.
    return "\"time\":" + JsonString(t.rfc3339) + ",\"epoch\":" + hostlib::EpochText(t.at);
}

std::string AlarmObject(const hostlib::AlarmState& a, const hostlib::WallTime& at)
{
    return "{\"id\":" + JsonString(a.alarmId) + ",\"signal\":" + JsonString(a.signal) +
           ",\"level\":" + std::to_string(a.level) + ",\"value\":" + JsonString(a.valueText) +
           ",\"text\":" + JsonString(a.text) + "," + TimeFields(at) + "}";
}

// The record's values in map order, the clock registers left out (shown as the meter's clock).
std::string ValuesArray(const std::vector<hostlib::ExactValue>& values)
{
    std::string out = "[";
    for (const auto& v : values) {
        const hostlib::ExportUnit* unit = hostlib::FindExportUnit(v.entry->metric);
        if (unit == nullptr || unit->kind == hostlib::ExportKind::Clock) {
            continue;
        }
        // Longer than the opening bracket means an element has been written. The loop index would
        // not do, as skipped values could leave a comma at the front.
        if (out.size() > 1) {
            out += ',';
        }
        // An invalid value stays in the list with a null text, so the page can still show its
        // name.
        out += "{\"metric\":" + JsonString(v.entry->metric) + ",\"text\":" +
               (v.valid ? JsonString(v.text) : std::string("null"));
        // Codes carry the English text and the raw word in place of a unit; other values get a
        // unit only if they have one.
        if (unit->kind == hostlib::ExportKind::Code) {
            out += ",\"text_en\":" + JsonString(v.english) + ",\"code\":" + std::to_string(v.word);
        } else if (v.entry->unit[0] != '\0') {
            out += ",\"unit\":" + JsonString(v.entry->unit);
        }
        out += '}';
    }
    return out + "]";
}

std::string ThresholdsArray(const std::vector<hostlib::CheckedThreshold>& thresholds)
{
    std::string out = "[";
    for (const auto& t : thresholds) {
        // The std::string around the key is needed: the choice before it is a plain char pointer,
        // and two of those cannot be added.
        out += (out.size() > 1 ? ",{" : "{") + std::string("\"metric\":") + JsonString(t.metric) +
               ",\"signal\":" + JsonString(t.signal) + ",\"alarm_id\":" + JsonString(t.alarmId) +
               ",\"group\":" + JsonString(t.group) + ",\"upper\":" + (t.upper ? "true" : "false") +
               ",\"level\":" + std::to_string(t.level) + ",\"value\":" + JsonString(t.threshold) +
               ",\"recovery\":" + JsonString(t.recovery) + "}";
    }
    return out + "]";
}

} // namespace

void PageState::SetThresholds(const std::string& meter, std::vector<hostlib::CheckedThreshold> thresholds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the meter's whole list. It is kept by name apart from the meters, so it can be set
    // before the meter itself is known.
    thresholds_[meter] = std::move(thresholds);
}

// The caller must hold `mutex_`, and must not keep the reference past the next Find: a new meter
// can move the vector's elements. That is also why `index_` stores positions and not pointers. The
// identity is copied at the first mention and not updated by later calls.
PageState::Meter& PageState::Find(const hostlib::ExportMeter& meter)
{
    const auto it = index_.find(meter.name);
    if (it != index_.end()) {
        return meters_[it->second];
    }
    index_[meter.name] = meters_.size();
    meters_.push_back(Meter{});
    meters_.back().id = meter;
    // Ensures that the meter's bus exists, since Render reaches meters only through their bus.
    FindBus(meter.bus);
    return meters_.back();
}

PageState::Bus& PageState::FindBus(const std::string& name)
{
    // A linear search keeps the buses in order of first mention, which is the order Render writes
    // them in.
    for (auto& b : buses_) {
        if (b.name == name) {
            return b;
        }
    }
    buses_.push_back(Bus{});
    buses_.back().name = name;
    return buses_.back();
}

void PageState::MeterAdded(const hostlib::ExportMeter& meter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Find(meter);
}

void PageState::RoundCompleted(const hostlib::ExportMeter& meter, const hostlib::WallTime& time,
                               const std::vector<unsigned char>& record, const Json::Value&,
                               const Json::Value& events, const hostlib::RoundEnergy& energy)
{
    // The alarms as the exports show them: the record's exact values, and
    // the meter clock's drift alarm.
    const std::vector<hostlib::ExactValue> values = hostlib::DecodeExactValues(record.data(), record.size());
    const std::vector<hostlib::AlarmState> alarms =
        hostlib::RoundAlarms(events, values, time.at, meter.clockDriftLimitS);
    std::lock_guard<std::mutex> lock(mutex_);
    Meter& m = Find(meter);
    m.energy = energy;
    // A completed round is itself proof that the meter answers, without waiting for MeterOnline.
    m.online = Online::Yes;
    ++m.completed;
    m.good = true;
    m.lastGood = time;
    m.record = record;
    for (const auto& a : alarms) {
        auto known = m.active.find(a.alarmId);
        // An alarm not met before counts as inactive, so one that is active in the very first
        // round is recorded as raised.
        const bool was = known != m.active.end() && known->second;
        if (a.active && !was) {
            m.standing[a.alarmId] = AlarmAt{a, time};
            m.raised = true;
            m.lastRaised = AlarmAt{a, time};
        } else if (a.active) {
            // Only the alarm is replaced, not its time. Raised at 10:00 and still active at 10:01,
            // it shows the 10:01 value with the time 10:00.
            m.standing[a.alarmId].alarm = a; // still standing: its latest value and text
        } else if (was) {
            m.standing.erase(a.alarmId);
            m.cleared = true;
            // The time is that of the round in which the alarm was found inactive, and the value
            // and text are that round's too.
            m.lastCleared = AlarmAt{a, time};
        }
        // Remembered for the next round's comparison. An alarm that `alarms` does not list is not
        // touched here and keeps its earlier state.
        m.active[a.alarmId] = a.active;
    }
}

void PageState::RoundFailed(const hostlib::ExportMeter& meter, const hostlib::WallTime& time, hostlib::RoundEnd end,
                            const std::string& reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Meter& m = Find(meter);
    // The last good record, its time and the standing alarms stay as they were, so the page can
    // show old values beside the failure. `online` is left alone as well: MeterOnline reports
    // that.
    ++m.failed;
    m.failure = true;
    m.failedAt = time;
    m.end = end;
    m.reason = reason;
}

void PageState::MeterOnline(const hostlib::ExportMeter& meter, const hostlib::WallTime&, bool online)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Find(meter).online = online ? Online::Yes : Online::No;
}

void PageState::RequestDone(const std::string& bus, double, hostlib::Outcome outcome)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Also creates the bus if a request on it is reported before any of its meters.
    Bus& b = FindBus(bus);
    ++b.requests;
    if (outcome != hostlib::Outcome::Ok) {
        ++b.failed;
    }
}

void PageState::Retried(const hostlib::ExportMeter&, unsigned long) {}

std::string PageState::Render(const hostlib::WallTime& now) const
{
    std::vector<Meter> meters;
    std::vector<Bus> buses;
    std::map<std::string, std::vector<hostlib::CheckedThreshold>> thresholds;
    {
        // The lock covers just the copies, so the polling threads do not wait while the text is
        // built, and the three parts belong to the same moment.
        std::lock_guard<std::mutex> lock(mutex_);
        meters = meters_;
        buses = buses_;
        thresholds = thresholds_;
    }
    std::string out = "{" + TimeFields(now) + ",\"history\":" + (history_ ? "true" : "false") + ",\"buses\":[";
    for (std::size_t b = 0; b < buses.size(); ++b) {
        const Bus& bus = buses[b];
        out += (b > 0 ? ",{" : "{") + std::string("\"name\":") + JsonString(bus.name) +
               ",\"requests\":" + std::to_string(bus.requests) + ",\"failed_requests\":" +
               std::to_string(bus.failed) + ",\"meters\":[";
        bool first = true;
        for (const Meter& m : meters) {
            // Each bus picks out its meters from the one list, so they stay in the order in which
            // they were first mentioned.
            if (m.id.bus != bus.name) {
                continue;
            }
            out += first ? "{" : ",{";
            first = false;
            out += "\"name\":" + JsonString(m.id.name) + ",\"slave\":" + std::to_string(m.id.slave) +
                   ",\"data_id\":" + std::to_string(m.id.dataId) + ",\"state\":" +
                   (m.online == Online::Waiting ? "\"waiting\"" : m.online == Online::Yes ? "\"online\""
                                                                                          : "\"offline\"") +
                   ",\"rounds\":{\"completed\":" + std::to_string(m.completed) + ",\"failed\":" +
                   std::to_string(m.failed) + "}";
            out += ",\"last_good\":" + (m.good ? "{" + TimeFields(m.lastGood) + "}" : std::string("null"));
            out += ",\"last_failure\":" +
                   (m.failure ? "{" + TimeFields(m.failedAt) + ",\"end\":\"" + hostlib::RoundEndText(m.end) +
                                    "\",\"reason\":" + JsonString(m.reason) + "}"
                              : std::string("null"));
            // Decoded again from the raw bytes for each answer. Before the first completed round
            // the record is empty.
            const std::vector<hostlib::ExactValue> values = hostlib::DecodeExactValues(m.record.data(), m.record.size());
            const std::string clock = hostlib::MeterClockText(values);
            out += ",\"meter_clock\":" + (clock.empty() ? std::string("null") : JsonString(clock));
            out += ",\"values\":" + ValuesArray(values);
            // Inserted as they stand, without JsonString: both must already be JSON.
            out += ",\"energy\":{\"hour\":" + m.energy.hourJson + ",\"day\":" + m.energy.dayJson + "}";
            // Pointers into this call's own copy of the meters, which is not changed while they
            // are in use.
            std::vector<const AlarmAt*> standing;
            for (const auto& [id, a] : m.standing) {
                standing.push_back(&a);
            }
            // Oldest first by the time raised; a stable sort keeps alarms raised in the same round
            // in the order of `m.standing`.
            std::stable_sort(standing.begin(), standing.end(),
                             [](const AlarmAt* x, const AlarmAt* y) { return x->at.at < y->at.at; });
            out += ",\"alarms\":{\"standing\":[";
            for (std::size_t i = 0; i < standing.size(); ++i) {
                out += (i > 0 ? "," : "") + AlarmObject(standing[i]->alarm, standing[i]->at);
            }
            out += "],\"last_raised\":" +
                   (m.raised ? AlarmObject(m.lastRaised.alarm, m.lastRaised.at) : std::string("null"));
            out += ",\"last_cleared\":" +
                   (m.cleared ? AlarmObject(m.lastCleared.alarm, m.lastCleared.at) : std::string("null"));
            // A meter with no thresholds set gets an empty array, not null.
            const auto t = thresholds.find(m.id.name);
            out += "},\"thresholds\":" +
                   ThresholdsArray(t != thresholds.end() ? t->second : std::vector<hostlib::CheckedThreshold>{});
            out += "}";
        }
        out += "]}";
    }
    return out + "]}";
}

} // namespace page
