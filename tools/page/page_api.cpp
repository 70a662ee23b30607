/*
 * Answers the live page's requests: embedded files from memory, the current state from PageState,
 * and history and energy from the SQLite file. A JSON request first goes through Parse, which
 * walks the endpoint's parameter rows and fills a Request, or gives the status and reason of the
 * first problem. History and Energy then read the clock once, so both ends of the window come from
 * the same moment, and stream buckets from ReadHistory into a SeriesThinner or an EnergyPeriods.
 * The history reader is shared between requests under a mutex.
 */
#include "page_api.h"

#include <charconv>
#include <cmath>
#include <set>

#include <sys/stat.h>

#include "energy_periods.h"
#include "exact_values.h"
#include "history_reader.h"
#include "json_text.h"
#include "page_assets.h"
#include "page_state.h"
#include "record_sample.h"
#include "rounded_text.h"
#include "series_thinning.h"
#include "setup_error.h"

namespace page {

namespace {

using hostlib::HttpAnswer;
using hostlib::HttpQuery;
using hostlib::JsonString;

constexpr const char* kJson = "application/json; charset=utf-8";
// The shortest silence shown as a gap, in seconds. A meter polled every 2 s would get 3 * 2 = 6
// and is raised to 10; one polled every 60 s gets 180.
constexpr double kMinGapS = 10.0;
constexpr std::size_t kEchoMax = 40; // bytes of a bad value repeated in the reason

// What the page's documents may do: only what the collector serves, no inline scripts.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The common headers are assigned here as a whole, so a caller that needs one more must append it
// afterwards, as Routes does with the policy.
HttpAnswer Answer(int status, const char* type, std::string body, const char* cache)
{
    HttpAnswer a;
    a.status = status;
    a.contentType = type;
    a.body = std::move(body);
    a.headers = {{"Cache-Control", cache}, {"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}};
    return a;
}

HttpAnswer Json(std::string body) { return Answer(200, kJson, std::move(body), "no-store"); }

HttpAnswer Error(int status, const std::string& reason)
{
    return Answer(status, kJson, "{\"error\":" + JsonString(reason) + "}\n", "no-store");
}

std::string Echo(const std::string& text)
{
    return "\"" + (text.size() > kEchoMax ? text.substr(0, kEchoMax) + "..." : text) + "\"";
}

// A number's text for the JSON: null for none, else the shortest that reads back.
std::string Number(double v)
{
    std::string text;
    AppendShortest(text, v);
    return text;
}

// `values` rounded to `decimals`, comma-separated: written a few thousand
// bytes at a time, not number by number.
void AppendNumbers(std::string& out, const std::vector<double>& values, int decimals)
{
    char text[4096];
    char* p = text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Flushes while more than kNumberTextMax bytes are still free, which leaves room for the
        // comma and a number of up to kNumberTextMax bytes. The check must come before both
        // writes.
        if (static_cast<std::size_t>(text + sizeof text - p) <= kNumberTextMax) {
            out.append(text, p);
            p = text;
        }
        if (i > 0) {
            *p++ = ',';
        }
        p = WriteRounded(p, values[i], decimals);
    }
    out.append(text, p);
}

// A whole number written with digits only, from min to max.
bool WholeNumber(const std::string& text, int64_t min, int64_t max, int64_t& out)
{
    // Digits only refuses signs, spaces and fractions, which from_chars alone would not all do: it
    // stops at the first other character and reports success. Twelve digits fit easily in int64_t.
    // Leading zeros pass, so "0060" is 60.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    // `out` may already hold a value that is out of range when this returns false, so callers read
    // into a local and copy it only on success.
    return r.ec == std::errc() && out >= min && out <= max;
}

// ---- the parameters: one row each, walked for every request -----------------

struct Request {
    const PageMeter* meter = nullptr;
    std::string window = "hour";
    int64_t windowS = 3600;
    int limit = kDefaultLimit;
    Period per = Period::Hour;
    std::string perText = "hour";
};

// 0 when the value is taken; else the answer's status, the reason in `why`.
using Take = int (*)(const PageApi&, const std::string&, Request&, std::string&);

// One parameter: its name in the query and the function that checks its value and stores it in the
// Request. An endpoint chooses its parameters by passing pointers to these rows to Parse.
struct Param {
    const char* name;
    Take take;
};

struct NamedWindow {
    const char* name;
    int64_t seconds;
};
// Fixed lengths counted back from now, not calendar units: "month" is the last 31 days wherever
// the current month began.
constexpr NamedWindow kWindows[] = {
    {"hour", 3600}, {"day", 86400}, {"week", 7 * 86400}, {"month", 31 * 86400}, {"year", 365 * 86400}};

// The coarsest bucket level (an index into hostlib::kBucketLevels, -1: the
// records) that a thinning bucket of `bucketS` seconds is read from: one of
// at most half its length, so that putting the thinning buckets on whole
// multiples of it costs at most a third of the points. Local days are never
// taken: they do not line up with the thinning's buckets.
int PlotLevel(int64_t bucketS)
{
    // The last level that fits wins, so this relies on kBucketLevels running from fine to coarse.
    // With minute and 5-minute levels, a thinning bucket of 600 s takes 5 minutes (2 * 300 <=
    // 600), while one of 100 s stays at -1, the records, since 2 * 60 is more than 100.
    int level = -1;
    for (std::size_t k = 0; k < hostlib::kLevelCount; ++k) {
        const hostlib::BucketLevel& l = hostlib::kBucketLevels[k];
        if (l.align == hostlib::BucketAlign::Epoch && 2 * l.seconds <= bucketS) {
            level = static_cast<int>(k);
        }
    }
    return level;
}

// The level that energy per `per` is read from: hours where the local
// offset is whole hours over the window (hours are then local hours),
// minutes elsewhere; days from local days.
int EnergyLevel(Period per, int64_t from, int64_t to)
{
    // tm_gmtoff is the local offset in seconds, daylight saving included. +05:30 is 19800, which
    // leaves 1800, so it is not whole hours; an hour bucket there would straddle two local hours.
    const auto whole = [](int64_t t) {
        const auto tt = static_cast<std::time_t>(t);
        std::tm local{};
        localtime_r(&tt, &local);
        return local.tm_gmtoff % 3600 == 0;
    };
    // Both ends are tested because the offset can change in between: where clocks move by half an
    // hour, one end can be whole and the other not.
    const char* name = per != Period::Hour ? "day" : whole(from) && whole(to) ? "hour" : "minute";
    // The pointer difference turns the level into its index, which is what the reader's Window
    // takes.
    return static_cast<int>(hostlib::FindLevel(name) - hostlib::kBucketLevels);
}

int TakeMeter(const PageApi& api, const std::string& text, Request& r, std::string& why)
{
    // The pointer leads into the API's own meter list, which is filled in the constructor and not
    // changed later, so it holds for the whole request.
    r.meter = api.FindMeter(text);
    if (r.meter == nullptr) {
        why = "no meter named " + Echo(text) + " on this site";
        return 404;
    }
    return 0;
}

int TakeWindow(const PageApi&, const std::string& text, Request& r, std::string& why)
{
    // Names are tried before numbers. `window` keeps the text for the answer to repeat, while
    // `windowS` is the length used for reading.
    for (const auto& w : kWindows) {
        if (text == w.name) {
            r.window = w.name;
            r.windowS = w.seconds;
            return 0;
        }
    }
    int64_t seconds = 0;
    if (WholeNumber(text, kMinWindowS, kMaxWindowS, seconds)) {
        r.window = text;
        r.windowS = seconds;
        return 0;
    }
    why = "window must be hour, day, week, month, year or seconds from " + std::to_string(kMinWindowS) + " to " +
          std::to_string(kMaxWindowS) + ", not " + Echo(text);
    return 400;
}

int TakeLimit(const PageApi&, const std::string& text, Request& r, std::string& why)
{
    int64_t limit = 0;
    if (!WholeNumber(text, kMinLimit, kMaxLimit, limit)) {
        why = "limit must be a whole number from " + std::to_string(kMinLimit) + " to " +
              std::to_string(kMaxLimit) + ", not " + Echo(text);
        return 400;
    }
    // The cast loses nothing: WholeNumber has already held the value to kMaxLimit.
    r.limit = static_cast<int>(limit);
    return 0;
}

int TakePer(const PageApi&, const std::string& text, Request& r, std::string& why)
{
    if (text == "hour" || text == "day" || text == "month") {
        // `perText` is kept beside the enum so that the answer can name the period as the request
        // did.
        r.per = text == "hour" ? Period::Hour : text == "day" ? Period::Day : Period::Month;
        r.perText = text;
        return 0;
    }
    why = "per must be hour, day or month, not " + Echo(text);
    return 400;
}

constexpr Param kMeter{"meter", TakeMeter};
constexpr Param kWindow{"window", TakeWindow};
constexpr Param kLimit{"limit", TakeLimit};
constexpr Param kPer{"per", TakePer};

// Checks the query against the endpoint's parameters; `required` must be given.
// 0 when all is well, else the status with the reason.
int Parse(const PageApi& api, const HttpQuery& q, std::initializer_list<const Param*> known,
          std::initializer_list<const Param*> required, Request& r, std::string& why)
{
    // Names already met: used to refuse repeats in the loop and to find missing parameters after
    // it.
    std::set<std::string> seen;
    for (const auto& [name, value] : q.params) {
        const Param* param = nullptr;
        for (const Param* p : known) {
            if (name == p->name) {
                param = p;
            }
        }
        if (param == nullptr) {
            std::string names;
            for (const Param* p : known) {
                names += (names.empty() ? "" : ", ") + std::string(p->name);
            }
            // The known names come from the endpoint's own list, so the reason fits the path asked
            // for. State passes an empty list, which gives the "takes none" text.
            why = "unknown parameter " + Echo(name) + (names.empty() ? " (this answer takes none)" : " (known: " + names + ")");
            return 400;
        }
        // A repeat is refused even with the same value; otherwise the later one would silently
        // replace the earlier.
        if (!seen.insert(name).second) {
            why = "parameter " + Echo(name) + " given more than once";
            return 400;
        }
        // Values are taken in the query's order and the first bad one ends the walk. `r` may then
        // be half filled, so callers must not use it after a status other than 0.
        if (const int status = param->take(api, value, r, why); status != 0) {
            return status;
        }
    }
    // Only presence is checked here. "meter=" with an empty value counts as given and has already
    // gone through TakeMeter.
    for (const Param* p : required) {
        if (seen.count(p->name) == 0) {
            why = "missing parameter " + Echo(p->name);
            return 400;
        }
    }
    return 0;
}

int64_t Seconds(const hostlib::WallTime& t)
{
    // Drops the milliseconds: 1797626567.123 becomes 1797626567.
    return std::chrono::duration_cast<std::chrono::seconds>(t.at.time_since_epoch()).count();
}

std::string Head(const Request& r, int64_t from, int64_t to)
{
    // Leaves the JSON object open: the caller appends its own fields and the closing brace.
    // Dereferences `r.meter`, so Parse must have succeeded with the meter required.
    return "{\"meter\":" + JsonString(r.meter->name) + ",\"window\":" + JsonString(r.window) +
           ",\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(to);
}

} // namespace

PageApi::PageApi(const PageState& state, std::vector<PageMeter> meters, std::string history, Clock clock)
    : state_(state), meters_(std::move(meters)), history_(std::move(history)), clock_(std::move(clock))
{
    for (std::size_t i = 0; i < meters_.size(); ++i) {
        // Maps a name to its place in `meters_`; if two meters share a name, the later one is
        // found.
        byName_[meters_[i].name] = i;
    }
}

void PageApi::ReadHistory(const std::function<void(const hostlib::HistoryReader&)>& read) const
{
    // Held while `read` runs, not just while the reader is fetched, so history and energy requests
    // take turns on the one connection. A callback must not call ReadHistory again: the mutex is
    // not recursive.
    std::lock_guard<std::mutex> lock(readerMutex_);
    struct stat st {};
    const bool known = stat(history_.c_str(), &st) == 0;
    const std::pair<uint64_t, uint64_t> file{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // An open connection stays on the file it opened even when another one is moved to the same
    // path. Comparing device and inode notices that; without it, answers would go on showing the
    // replaced file.
    if (!known || file != readerFile_) {
        reader_.reset(); // the reader opens it again, or says why it cannot
    }
    try {
        if (!reader_) {
            reader_ = std::make_unique<hostlib::HistoryReader>(history_);
            // Noted only once the reader exists, so an open that failed leaves no identity behind
            // for the next request to match.
            readerFile_ = file;
        }
        read(*reader_);
    } catch (...) {
        // Whatever was thrown, by the reader or by the callback, the next request starts with a
        // fresh connection instead of one stopped midway.
        reader_.reset();
        throw;
    }
}

const PageMeter* PageApi::FindMeter(const std::string& name) const
{
    const auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &meters_[it->second];
}

std::vector<hostlib::HttpRoute> PageApi::Routes() const
{
    std::vector<hostlib::HttpRoute> routes;
    for (std::size_t i = 0; i < kPageAssetCount; ++i) {
        const PageAsset& asset = kPageAssets[i];
        // Captures a reference to the element of kPageAssets, which has static storage, and not to
        // a loop variable that would be gone when the route is called. The body is a copy of the
        // asset's bytes for each answer.
        routes.push_back({asset.path, [&asset](const HttpQuery&) {
                              HttpAnswer a = Answer(200, asset.contentType,
                                                    std::string(reinterpret_cast<const char*>(asset.data), asset.size),
                                                    "no-cache");
                              a.headers.emplace_back("Content-Security-Policy", kPolicy);
                              return a;
                          }});
    }
    // These routes hold `this`, so the PageApi must stay in place and outlive the server that uses
    // them.
    routes.push_back({"/api/state", [this](const HttpQuery& q) { return State(q); }});
    routes.push_back({"/api/history", [this](const HttpQuery& q) { return History(q); }});
    routes.push_back({"/api/energy", [this](const HttpQuery& q) { return Energy(q); }});
    return routes;
}

HttpAnswer PageApi::State(const HttpQuery& q) const
{
    Request r;
    std::string why;
    if (const int status = Parse(*this, q, {}, {}, r, why); status != 0) {
        return Error(status, why);
    }
    return Json(state_.Render(clock_()) + "\n");
}

HttpAnswer PageApi::History(const HttpQuery& q) const
{
    Request r;
    std::string why;
    if (const int status = Parse(*this, q, {&kMeter, &kWindow, &kLimit}, {&kMeter}, r, why); status != 0) {
        return Error(status, why);
    }
    if (history_.empty()) {
        return Error(404, "no history: the configuration names no history file");
    }
    const int64_t to = Seconds(clock_());
    const int64_t from = to - r.windowS;
    // This thinner receives no data: it only tells how long a bucket becomes for this window and
    // limit. The level depends on that length, and the real thinner's alignment depends on the
    // level, hence the order of these four steps.
    const int64_t bucketS = SeriesThinner(from, to, r.limit, 0).BucketS();
    const int level = PlotLevel(bucketS);
    // Reading the records themselves needs no alignment, so 1 s is used.
    const int64_t alignS = level < 0 ? 1 : hostlib::kBucketLevels[level].seconds;
    SeriesThinner thinner(from, to, r.limit, std::max(kMinGapS, 3.0 * r.meter->intervalS), alignS);
    long skipped = 0;
    try {
        ReadHistory([&](const hostlib::HistoryReader& reader) {
            // Reading starts at the aligned start of the first thinning bucket, which need not be
            // `from` itself. The upper end stays `to`.
            reader.Window(r.meter->dataId, SeriesThinner(from, to, r.limit, 0, alignS).From(), to, level,
                          PlotBucketFields(), [&](const hostlib::HistoryBucket& b) {
                              // A bucket with a count of 0 has no values to plot. It is counted
                              // instead, so the answer's "skipped" shows that something was left
                              // out.
                              if (b.count == 0) {
                                  ++skipped;
                              } else {
                                  thinner.Add(b);
                              }
                          });
        });
    } catch (const hostlib::SetupError& e) {
        // Only SetupError becomes a 503; other exceptions pass through to the caller.
        return Error(503, e.what());
    }
    const ThinnedSeries t = thinner.Finish();
    std::string out = Head(r, from, to) + ",\"limit\":" + std::to_string(r.limit) + ",\"bucket_s\":" +
                      std::to_string(t.bucketS) + ",\"gap_s\":" + Number(t.gapS) + ",\"samples\":" +
                      std::to_string(t.samples) + ",\"skipped\":" + std::to_string(skipped) +
                      ",\"points\":" + std::to_string(t.time.size()) + ",\"time\":[";
    // About 94 bytes a point in a week's answer.
    out.reserve(out.size() + 128 * t.time.size() + 1024);
    AppendNumbers(out, t.time, 3);
    out += "],\"series\":[";
    for (std::size_t c = 0; c < kPlotCount; ++c) {
        int decimals = 0;
        // `entry` is used without a check below, so each metric in kPlotMetrics must have a
        // numeric register entry. The thinner's columns are read in the same order as
        // kPlotMetrics.
        const dds::RegisterEntry* entry = NumericEntry(kPlotMetrics[c].metric, &decimals);
        out += c > 0 ? ",{" : "{";
        out += "\"metric\":" + JsonString(kPlotMetrics[c].metric) + ",\"label\":" +
               JsonString(kPlotMetrics[c].label) + ",\"unit\":" + JsonString(entry->unit);
        const ThinnedColumn& col = t.columns[c];
        const std::pair<const char*, const std::vector<double>*> parts[] = {
            {"min", &col.min}, {"avg", &col.avg}, {"max", &col.max}};
        for (const auto& [name, values] : parts) {
            // Means get two digits more than the meter's; minima and maxima are the meter's values.
            out += ",\"";
            out += name;
            out += "\":[";
            // The address tells which list this is: a metric with 1 decimal gets 3 for "avg" and 1
            // for "min" and "max".
            AppendNumbers(out, *values, values == &col.avg ? decimals + 2 : decimals);
            out += ']';
        }
        out += '}';
    }
    out += "]}\n";
    return Json(std::move(out));
}

HttpAnswer PageApi::Energy(const HttpQuery& q) const
{
    Request r;
    // Set before Parse, so that a window in the query still replaces this endpoint's default of a
    // day.
    r.window = "day";
    r.windowS = 86400;
    std::string why;
    if (const int status = Parse(*this, q, {&kMeter, &kWindow, &kPer}, {&kMeter}, r, why); status != 0) {
        return Error(status, why);
    }
    if (history_.empty()) {
        return Error(404, "no history: the configuration names no history file");
    }
    const int64_t to = Seconds(clock_());
    const int64_t from = to - r.windowS;
    // The first period starts at or before `from`, and reading below begins at its start, so it is
    // counted whole. With a window from 10:20 and hours, it begins at 10:00.
    EnergyPeriods periods(r.per, from, to);
    long skipped = 0;
    const auto fwd = static_cast<std::size_t>(hostlib::CounterIndex("forward_active_energy"));
    const auto rev = static_cast<std::size_t>(hostlib::CounterIndex("reverse_active_energy"));
    try {
        ReadHistory([&](const hostlib::HistoryReader& reader) {
            // Must run before the first Add: the baseline is what the first period's energy is
            // measured from. Without one, that period counts from its own first reading.
            if (const auto before = reader.Before(r.meter->dataId, periods.FirstStart())) {
                if (before->count > 0) {
                    periods.Baseline(before->last[fwd], before->last[rev]);
                }
            }
            // A bucket's first and last readings give its periods' energy as
            // all its readings would: each bucket lies within one period.
            reader.Window(r.meter->dataId, periods.FirstStart(), to, EnergyLevel(r.per, periods.FirstStart(), to),
                          EnergyBucketFields(),
                          [&](const hostlib::HistoryBucket& b) {
                              if (b.count == 0) {
                                  ++skipped;
                                  return;
                              }
                              // First, then last, since EnergyPeriods needs time order. With one
                              // reading the two are the same, so the second call is left out.
                              periods.Add(b.firstTime, b.first[fwd], b.first[rev]);
                              if (b.count > 1) {
                                  periods.Add(b.lastTime, b.last[fwd], b.last[rev]);
                              }
                          });
        });
    } catch (const hostlib::SetupError& e) {
        return Error(503, e.what());
    }
    // Moves the periods out of the collector, so FirstStart must not be asked after this.
    const std::vector<EnergyPeriod> result = periods.Finish();
    const int decimals = EnergyDecimals();
    std::string start, forward, reverse;
    // Builds three lists of equal length: entry i of "forward" and "reverse" belongs to entry i of
    // "start". A period without energy is written as null and not dropped, which would shift the
    // later ones.
    for (std::size_t i = 0; i < result.size(); ++i) {
        const char* sep = i > 0 ? "," : "";
        start += sep + std::to_string(result[i].start);
        forward += sep + (result[i].forward ? hostlib::DecimalText(*result[i].forward, decimals) : std::string("null"));
        reverse += sep + (result[i].reverse ? hostlib::DecimalText(*result[i].reverse, decimals) : std::string("null"));
    }
    return Json(Head(r, from, to) + ",\"per\":" + JsonString(r.perText) + ",\"unit\":" +
                JsonString(NumericEntry("forward_active_energy")->unit) + ",\"skipped\":" +
                std::to_string(skipped) + ",\"start\":[" + start + "],\"forward\":[" + forward +
                "],\"reverse\":[" + reverse + "]}\n");
}

} // namespace page
