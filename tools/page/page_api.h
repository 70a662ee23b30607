// The live page's HTTP answers, beside /metrics on the collector's endpoint
// (hostlib::MetricsServer): the page's files, and its JSON.
//
//   GET /                     the page (index.html), /page.js, /page.css, /uPlot.iife.min.js, /uPlot.min.css
//   GET /api/state            every bus and meter: state, last good round, exact values, alarms (PageState)
//   GET /api/history?meter=NAME[&window=hour|day|week|month|year|SECONDS][&limit=N]
//                             voltage, current, active power and frequency from the history,
//                             thinned on the server to at most `limit` points (SeriesThinner),
//                             from the coarsest bucket level (minute, 5-minute, hour, 4-hour)
//                             whose buckets are at most half a point long
//   GET /api/energy?meter=NAME[&window=..][&per=hour|day|month]
//                             forward and reverse energy per local hour, day or month (EnergyPeriods)
//
// Every parameter is checked: an unknown, repeated or bad one is 400 with a
// JSON {"error": reason}; an unknown meter 404; a history that cannot be
// read 503. Nothing here writes anywhere: the history is opened read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "history_reader.h"
#include "http_route.h"
#include "wall_time.h"

namespace page {

class PageState;

struct PageMeter {
    std::string name;
    std::string bus;
    uint32_t dataId = 1;
    double intervalS = 60; // its poll interval: samples further apart than three are a gap
};

// The bounds of the parameters.
constexpr int64_t kMinWindowS = 60;
constexpr int64_t kMaxWindowS = 366 * 86400;
constexpr int kMinLimit = 10;
constexpr int kMaxLimit = 10000;
constexpr int kDefaultLimit = 1000;

class PageApi {
public:
    using Clock = std::function<hostlib::WallTime()>;

    // `history`: the SQLite file, or "" for none. The state outlives the API.
    PageApi(const PageState& state, std::vector<PageMeter> meters, std::string history, Clock clock);

    // The page's files and its JSON, for the HTTP server.
    std::vector<hostlib::HttpRoute> Routes() const;

    hostlib::HttpAnswer State(const hostlib::HttpQuery& q) const;
    hostlib::HttpAnswer History(const hostlib::HttpQuery& q) const;
    hostlib::HttpAnswer Energy(const hostlib::HttpQuery& q) const;

    const PageMeter* FindMeter(const std::string& name) const;

private:
    // Runs `read` on the history's reader, kept from one answer to the next
    // (its connection and prepared statements) and opened again when the
    // path names another file. Throws SetupError; the reader is dropped then.
    void ReadHistory(const std::function<void(const hostlib::HistoryReader&)>& read) const;

    const PageState& state_;
    std::vector<PageMeter> meters_;
    std::map<std::string, std::size_t> byName_;
    std::string history_;
    Clock clock_;
    mutable std::mutex readerMutex_; // the reader and its file's identity
    mutable std::unique_ptr<hostlib::HistoryReader> reader_;
    mutable std::pair<uint64_t, uint64_t> readerFile_{}; // device and inode
};

} // namespace page
