/*
 * Holds the latest state of each meter and bus and writes it as Prometheus text when asked. The
 * event methods update meters_ and buses_ under mutex_; Render copies them under the same lock and
 * formats the copies after releasing it, so polling threads wait only for the copy. A completed
 * round leaves its raw record, which is decoded again at each render. Going offline clears that
 * record, which ends the meter's value and alarm series, while its counters and energy marks stay.
 */
#include "metrics_exposition.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "exact_values.h"
#include "export_units.h"
#include "exposition_text.h"
#include "meter_clock.h"
#include "process_metrics.h"
#include "register_map.h"
#include "version.h"

namespace hostlib {

namespace {

// The order must match OutcomeIndex, because RenderCollector uses a counter's position in
// Bus::outcomes to pick its name here.
const char* const kOutcomeNames[5] = {"ok", "timeout", "bad_frame", "exception", "failed"};

std::size_t OutcomeIndex(Outcome o)
{
    switch (o) {
    case Outcome::Ok:
        return 0;
    case Outcome::Timeout:
        return 1;
    case Outcome::BadFrame:
        return 2;
    case Outcome::Exception:
        return 3;
    case Outcome::Failed:
        break;
    }
    // Failed ends up here, as would a value outside the enumerators, so the index stays within 0
    // to 4.
    return 4;
}

std::string Count(unsigned long long v) { return std::to_string(v); }

// Pads to four upper-case digits, so 26 gives "0x001A": six characters and the NUL, within the
// eight bytes.
std::string HexCode(uint16_t word)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(word));
    return text;
}

} // namespace

// siteLabels_ is either "" or a complete set such as {site="a"}. WithLabel takes both, so the code
// that adds labels needs no case for a missing site.
MetricsExposition::MetricsExposition(std::string prefix, std::string site)
    : prefix_(std::move(prefix)), siteLabels_(site.empty() ? std::string() : Labels({{"site", site}}))
{
}

// Upper bounds in seconds, which must stay ascending: RequestDone stops at the first one that
// fits, and RenderCollector adds the buckets up in this order. +Inf is not listed, as it is
// written from the bus's total count.
const std::vector<double>& MetricsExposition::Buckets()
{
    // A request at 9600 baud takes 20-40 ms on the wire, through a TCP
    // gateway on a LAN about a millisecond; timeouts are 0.5 s by default.
    static const std::vector<double> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                 0.1,   0.25,   0.5,   1,    2.5,   5};
    return kBuckets;
}

// Render calls `append` after releasing mutex_, so whatever it refers to must stay alive for as
// long as a render can run.
void MetricsExposition::AddFamilies(Families append)
{
    std::lock_guard<std::mutex> lock(mutex_);
    extra_.push_back(std::move(append));
}

// The caller must hold mutex_. An unknown name gets a new entry, so an event that comes before
// MeterAdded is still counted. The reference points into a vector and may dangle once another
// meter is added, so it must not be kept past the lock. The labels are fixed at the first call: a
// later ExportMeter with the same name but another bus does not change them.
MetricsExposition::Meter& MetricsExposition::Find(const ExportMeter& meter)
{
    const auto it = index_.find(meter.name);
    if (it != index_.end()) {
        return meters_[it->second];
    }
    // The size before push_back is the position the new meter will get.
    index_[meter.name] = meters_.size();
    Meter m;
    m.id = meter;
    // Built once and reused for each sample, for example
    // {site="a",meter="m1",bus="b1",data_id="1"}.
    m.labels = WithLabel(WithLabel(WithLabel(siteLabels_, "meter", meter.name), "bus", meter.bus), "data_id",
                         std::to_string(meter.dataId));
    meters_.push_back(std::move(m));
    return meters_.back();
}

void MetricsExposition::MeterAdded(const ExportMeter& meter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Find(meter);
    // The lookup alone creates the bus, so its series are written before its first request.
    buses_[meter.bus];
}

void MetricsExposition::RoundCompleted(const ExportMeter& meter, const WallTime& time,
                                       const std::vector<unsigned char>& record, const Json::Value&,
                                       const Json::Value& events, const RoundEnergy& energy)
{
    // Decoding and the alarm check work on the arguments alone, so they are done before taking the
    // lock that the other polling threads and Render share.
    const std::vector<ExactValue> values = DecodeExactValues(record.data(), record.size());
    std::vector<AlarmState> alarms = RoundAlarms(events, values, time.at, meter.clockDriftLimitS);
    std::lock_guard<std::mutex> lock(mutex_);
    Meter& m = Find(meter);
    ++m.completed;
    m.record = record;
    m.alarms = std::move(alarms);
    m.energy = energy;
    // A completed round is proof enough that the meter answers; this does not wait for a
    // MeterOnline call.
    m.online = true;
    m.lastGood = time.at;
}

// The record stays in place, so one failed round does not remove the meter's values; only
// MeterOnline with false does. An end other than Timeout or Error changes no counter.
void MetricsExposition::RoundFailed(const ExportMeter& meter, const WallTime&, RoundEnd end,
                                    const std::string& reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Meter& m = Find(meter);
    if (end == RoundEnd::Timeout) {
        ++m.timeouts;
    } else if (end == RoundEnd::Error) {
        ++m.errors;
        // rfind from position 0 can match only at the start, so this is a prefix test. The
        // counters nest: a reason of kNotPublished followed by kImplausible raises errors,
        // withheld and implausible by one each.
        if (reason.rfind(kNotPublished, 0) == 0) {
            ++m.withheld;
            if (reason.compare(std::strlen(kNotPublished), std::strlen(kImplausible), kImplausible) == 0) {
                ++m.implausible;
            }
        }
    }
}

void MetricsExposition::LineEventSeen(const std::string& bus, LineEventKind kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The enumerator's value is the index, which RenderCollector casts back to get the event's
    // name. at() throws for a kind beyond the array instead of writing past it.
    ++buses_[bus].events.at(static_cast<std::size_t>(kind));
}

void MetricsExposition::MeterOnline(const ExportMeter& meter, const WallTime&, bool online)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Meter& m = Find(meter);
    // Coming online brings no values back by itself: a cleared record stays empty until the next
    // completed round.
    m.online = online;
    if (!online) {
        m.record.clear(); // its values are not fresh any more: their series go
    }
}

void MetricsExposition::RequestDone(const std::string& bus, double seconds, Outcome outcome)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Bus& b = buses_[bus];
    const auto& bounds = Buckets();
    // Sized at the bus's first request; until then RenderCollector reads the empty vector as
    // zeros.
    if (b.buckets.empty()) {
        b.buckets.assign(bounds.size(), 0);
    }
    // Each request goes into at most one bucket, the first whose bound is not below it; the sums
    // are made when rendering. A request of 0.03 s counts under 0.05, one of exactly 0.5 s under
    // 0.5, and one of 7 s in no bucket, only in the count and the sum.
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (seconds <= bounds[i]) {
            ++b.buckets[i];
            break;
        }
    }
    ++b.count;
    b.sum += seconds;
    ++b.outcomes[OutcomeIndex(outcome)];
}

void MetricsExposition::Retried(const ExportMeter& meter, unsigned long count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Find(meter).retries += count;
}

// The registers form the outer loop and the meters the inner one, because the text format wants a
// family's samples together under a single header.
void MetricsExposition::RenderValues(std::string& out, const std::vector<Meter>& meters) const
{
    // Each fresh meter's values, decoded once.
    std::vector<std::pair<const Meter*, std::vector<ExactValue>>> fresh;
    for (const auto& m : meters) {
        // Offline meters, and those without a completed round yet, get no value series rather than
        // stale or zero ones.
        if (m.online && !m.record.empty()) {
            auto values = DecodeExactValues(m.record.data(), m.record.size());
            if (!values.empty()) {
                // Keeps a pointer into `meters`, which is Render's own copy and does not change
                // meanwhile.
                fresh.emplace_back(&m, std::move(values));
            }
        }
    }
    if (fresh.empty()) {
        return;
    }
    bool clockDone = false;
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& e = dds::kRegisterMap[i];
        const ExportUnit* unit = FindExportUnit(e.metric);
        if (unit == nullptr) {
            continue;
        }
        if (unit->kind == ExportKind::Clock) {
            // The clock is put together from the whole decoded record, so the first clock register
            // writes both clock families and later ones are skipped. Writing them again would
            // repeat the family headers.
            if (clockDone) {
                continue;
            }
            clockDone = true;
            const std::string name = prefix_ + "_meter_clock_timestamp_seconds";
            AppendFamily(out, name, "gauge", "The meter's clock, read as the collector's local time");
            for (const auto& f : fresh) {
                // A meter whose clock gives no time is left out of the family.
                if (const auto t = MeterClockEpoch(f.second)) {
                    AppendSample(out, name, f.first->labels, std::to_string(*t));
                }
            }
            const std::string drift = prefix_ + "_meter_clock_drift_seconds";
            AppendFamily(out, drift, "gauge",
                         "The meter's clock less the collector's at the end of its last completed round");
            for (const auto& f : fresh) {
                if (const auto d = ClockDriftSeconds(f.second, f.first->lastGood)) {
                    AppendSample(out, drift, f.first->labels, std::to_string(*d));
                }
            }
            continue;
        }
        const std::string name = prefix_ + "_" + e.metric + unit->promSuffix;
        AppendFamily(out, name, unit->kind == ExportKind::Counter ? "counter" : "gauge",
                     std::string(unit->help) + ", from the meter's last completed round");
        for (const auto& f : fresh) {
            // Relies on DecodeExactValues giving one value per register, in the order of
            // kRegisterMap.
            const ExactValue& v = f.second[i];
            // A code is no quantity, so the sample is a constant 1 with the code and its texts as
            // labels. When the code changes, a new series begins and the old one ends.
            if (unit->kind == ExportKind::Code) {
                AppendSample(out, name,
                             WithLabel(WithLabel(WithLabel(f.first->labels, "code", HexCode(v.word)), "text", v.text),
                                       "text_en", v.english),
                             "1");
                continue;
            }
            // Scales the decimal text itself, without going through a double, so no binary
            // rounding gets into the digits.
            const std::string text = ScaleDecimalText(v.text, unit->baseFactor, unit->baseShift);
            if (!text.empty()) {
                AppendSample(out, name, f.first->labels, text);
            }
        }
    }
    // The header is written only if some fresh meter has alarms to report.
    bool anyAlarm = false;
    for (const auto& f : fresh) {
        anyAlarm = anyAlarm || !f.first->alarms.empty();
    }
    if (!anyAlarm) {
        return;
    }
    const std::string alarm = prefix_ + "_alarm_active";
    AppendFamily(out, alarm, "gauge",
                 "1 while the alarm stands, else 0, as the meter's last completed round checked it");
    for (const auto& f : fresh) {
        for (const auto& a : f.first->alarms) {
            // Alarms that do not stand are written too, as 0, so a cleared alarm drops to 0
            // instead of vanishing.
            AppendSample(out, alarm,
                         WithLabel(WithLabel(WithLabel(f.first->labels, "alarm_id", a.alarmId), "signal", a.signal),
                                   "level", std::to_string(a.level)),
                         a.active ? "1" : "0");
        }
    }
}

void MetricsExposition::RenderCollector(std::string& out, const std::vector<Meter>& meters,
                                        const std::map<std::string, Bus>& buses) const
{
    if (meters.empty() && buses.empty()) {
        return;
    }
    const std::string up = prefix_ + "_meter_up";
    AppendFamily(out, up, "gauge",
                 "1 while the meter answers (a completed round, not marked offline since), else 0");
    for (const auto& m : meters) {
        // The online flag alone is not enough: a meter that has not completed a round yet shows 0.
        AppendSample(out, up, m.labels, m.online && m.completed > 0 ? "1" : "0");
    }
    const std::string rounds = prefix_ + "_rounds_total";
    AppendFamily(out, rounds, "counter", "Rounds attempted, by result");
    for (const auto& m : meters) {
        AppendSample(out, rounds, WithLabel(m.labels, "result", "completed"), Count(m.completed));
        AppendSample(out, rounds, WithLabel(m.labels, "result", "timeout"), Count(m.timeouts));
        AppendSample(out, rounds, WithLabel(m.labels, "result", "error"), Count(m.errors));
    }
    // The meters' plain counters, one family each.
    const struct {
        const char* suffix;
        const char* help;
        unsigned long long Meter::*count;
    } counters[] = {
        {"_rounds_not_published_total",
         "Rounds not published, their replies in doubt (a second device, bytes that answered nothing, a record of "
         "another address); also counted as errors",
         &Meter::withheld},
        {"_implausible_records_total",
         "Records not published for a value no meter measures (put together from replies not their own); also "
         "counted as not published",
         &Meter::implausible},
        {"_request_retries_total", "Requests sent again after a timeout or a bad reply", &Meter::retries},
    };
    // Each row names its Meter field by a pointer to member, so another plain counter needs only a
    // row in the table above.
    for (const auto& c : counters) {
        const std::string family = prefix_ + c.suffix;
        AppendFamily(out, family, "counter", c.help);
        for (const auto& m : meters) {
            AppendSample(out, family, m.labels, Count(m.*c.count));
        }
    }
    const std::string last = prefix_ + "_last_good_round_timestamp_seconds";
    AppendFamily(out, last, "gauge", "When the meter's last round completed, in seconds since the epoch");
    for (const auto& m : meters) {
        // Before the first completed round lastGood holds no real time, so the sample is left out.
        if (m.completed > 0) {
            AppendSample(out, last, m.labels, EpochText(m.lastGood));
        }
    }
    RenderEnergy(out, meters);
    const std::string requests = prefix_ + "_requests_total";
    AppendFamily(out, requests, "counter", "Requests on the bus, by outcome");
    for (const auto& [name, b] : buses) {
        const std::string labels = WithLabel(siteLabels_, "bus", name);
        // Outcomes that have not occurred are written as 0, so a series exists before its first
        // event.
        for (std::size_t i = 0; i < b.outcomes.size(); ++i) {
            AppendSample(out, requests, WithLabel(labels, "outcome", kOutcomeNames[i]), Count(b.outcomes[i]));
        }
    }
    const std::string duration = prefix_ + "_request_duration_seconds";
    AppendFamily(out, duration, "histogram", "Time from sending a request to its reply or its failure");
    const auto& bounds = Buckets();
    for (const auto& [name, b] : buses) {
        const std::string labels = WithLabel(siteLabels_, "bus", name);
        unsigned long long cumulative = 0;
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            // The format wants each bucket to include those below it. Requests of 0.03, 0.03 and
            // 0.2 s give 2 at le="0.05", still 2 at le="0.1" and 3 from le="0.25" on.
            cumulative += b.buckets.empty() ? 0 : b.buckets[i];
            AppendSample(out, duration + "_bucket", WithLabel(labels, "le", NumberText(bounds[i])), Count(cumulative));
        }
        // Taken from the total so that requests above the last bound are included; a histogram's
        // +Inf bucket must equal its _count.
        AppendSample(out, duration + "_bucket", WithLabel(labels, "le", "+Inf"), Count(b.count));
        AppendSample(out, duration + "_sum", labels, NumberText(b.sum));
        AppendSample(out, duration + "_count", labels, Count(b.count));
    }
    const std::string events = prefix_ + "_line_events_total";
    AppendFamily(out, events, "counter", "Events on the bus's line: a serial port lost and back, two devices at one "
                                         "address");
    for (const auto& [name, b] : buses) {
        const std::string labels = WithLabel(siteLabels_, "bus", name);
        for (std::size_t i = 0; i < b.events.size(); ++i) {
            AppendSample(out, events, WithLabel(labels, "event", LineEventName(static_cast<LineEventKind>(i))),
                         Count(b.events[i]));
        }
    }
}

// Unlike RenderValues this does not ask whether the meter is online: the last closed hour remains
// true after the meter goes silent. Meters without a closed hour are left out, and with none at
// all no header is written.
void MetricsExposition::RenderEnergy(std::string& out, const std::vector<Meter>& meters) const
{
    std::vector<std::pair<const Meter*, const EnergyTotal*>> hours;
    for (const auto& m : meters) {
        if (m.energy.hour) {
            hours.emplace_back(&m, &*m.energy.hour);
        }
    }
    if (hours.empty()) {
        return;
    }
    const std::string energy = prefix_ + "_last_hour_active_energy_joules";
    AppendFamily(out, energy, "gauge", "Active energy counted in the last closed local hour, by direction");
    for (const auto& [m, h] : hours) {
        for (const auto& [direction, value] : {std::pair<const char*, int64_t>{"forward", h->forward},
                                               std::pair<const char*, int64_t>{"reverse", h->reverse}}) {
            // 36 and 5 make 36 x 10^5 = 3,600,000, the joules in a kWh, so 1.25 kWh is 4,500,000
            // J. The meter's own `decimals` place the point in the integer count first.
            AppendSample(out, energy, WithLabel(m->labels, "direction", direction),
                         ScaleDecimalText(DecimalText(value, m->energy.decimals), 36, 5));
        }
    }
    const std::string mark = prefix_ + "_last_hour_energy_mark";
    AppendFamily(out, mark, "gauge",
                 "1 for each mark of the last closed hour's energy: complete, gap (rounds missing), reset (a counter "
                 "went back), clock (the meter's clock jumped)");
    for (const auto& [m, h] : hours) {
        const auto marks = h->Marks();
        for (const char* name : {"complete", "gap", "reset", "clock"}) {
            // Each of the four names gets a sample, 0 or 1, so a mark that no longer applies goes
            // to 0 instead of disappearing.
            const bool on = std::find(marks.begin(), marks.end(), name) != marks.end();
            AppendSample(out, mark, WithLabel(m->labels, "mark", name), on ? "1" : "0");
        }
    }
    const std::string missing = prefix_ + "_last_hour_missing_rounds";
    AppendFamily(out, missing, "gauge", "Rounds the interval promised in the last closed hour that did not come");
    for (const auto& [m, h] : hours) {
        AppendSample(out, missing, m->labels, std::to_string(h->missingRounds));
    }
    const std::string end = prefix_ + "_last_hour_end_timestamp_seconds";
    AppendFamily(out, end, "gauge", "The end of the last closed hour, in seconds since the epoch");
    for (const auto& [m, h] : hours) {
        AppendSample(out, end, m->labels, std::to_string(h->end));
    }
}

std::string MetricsExposition::Render() const
{
    std::vector<Meter> meters;
    std::map<std::string, Bus> buses;
    std::vector<Families> extra;
    {
        // One lock covers the three copies, so meters and buses show the same moment. It ends with
        // this block: the callbacks below run without mutex_, so one that takes a lock of its own
        // cannot deadlock against a thread waiting here.
        std::lock_guard<std::mutex> lock(mutex_);
        meters = meters_;
        buses = buses_;
        extra = extra_;
    }
    std::string out;
    // Only a starting size to save reallocations; the string grows beyond it if needed.
    out.reserve(4096 + meters.size() * 2048);
    RenderValues(out, meters);
    RenderCollector(out, meters, buses);
    // The families of others take their own locks.
    for (const auto& append : extra) {
        append(out, siteLabels_);
    }
    const std::string build = prefix_ + "_build_info";
    AppendFamily(out, build, "gauge", "Always 1: the collector's version in its label");
    AppendSample(out, build, WithLabel(siteLabels_, "version", DDS_VERSION), "1");
    AppendProcessFamilies(out, siteLabels_);
    return out;
}

} // namespace hostlib
