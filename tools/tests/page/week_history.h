// A synthetic meter's history for the page's tests and benchmark: records
// every few seconds over days, with a daily load curve, written into a
// history file through the store (a day in one transaction: 17,280 rows of
// 5 s rounds), its buckets rolled up and old rows expired as the
// collector's are.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "export_test_record.h"
#include "history_store.h"

namespace page_test {

constexpr double kPi = 3.14159265358979323846;

// The meter's raw registers at time t (seconds since the epoch): voltage
// 230 V +- 4 V over the day, a load of 2 to 14 A by day, power factor 0.95,
// frequency 50 Hz +- 0.05; the energy registers from `forwardCentiKwh`.
inline std::map<uint16_t, uint16_t> RegistersAt(int64_t t, int64_t forwardCentiKwh)
{
    const double day = 2 * kPi * static_cast<double>(t % 86400) / 86400.0;
    const double wiggle = std::sin(static_cast<double>(t % 977) * 0.37); // a little noise, fixed by t
    const double volts = 230.0 + 4.0 * std::sin(day) + 0.3 * wiggle;
    const double amps = 2.0 + 12.0 * std::max(0.0, std::sin(day - kPi / 3)) + 0.2 * wiggle;
    const double kw = volts * amps * 0.95 / 1000.0;
    const double hz = 50.0 + 0.05 * std::sin(static_cast<double>(t) / 600.0);
    const auto pair = [](int64_t v, uint16_t& high, uint16_t& low) {
        const auto u = static_cast<uint32_t>(v);
        high = static_cast<uint16_t>(u >> 16);
        low = static_cast<uint16_t>(u & 0xFFFFu);
    };
    std::map<uint16_t, uint16_t> r;
    pair(forwardCentiKwh, r[0], r[1]);
    pair(forwardCentiKwh, r[2], r[3]);
    pair(0, r[4], r[5]);
    r[6] = static_cast<uint16_t>(std::lround(volts * 10));
    pair(std::lround(amps * 1000), r[7], r[8]);
    pair(std::lround(kw * 10000), r[9], r[10]);
    r[11] = 950;
    r[12] = static_cast<uint16_t>(std::lround(hz * 100));
    r[507] = 1;
    r[550] = 0x0140;
    return r;
}

// The power of RegistersAt in kW, for the energy that accumulates.
inline double PowerAt(int64_t t)
{
    const auto r = RegistersAt(t, 0);
    return static_cast<double>((static_cast<uint32_t>(r.at(9)) << 16) | r.at(10)) / 10000.0;
}

inline std::vector<unsigned char> RecordAt(int64_t t, uint32_t dataId, int64_t forwardCentiKwh)
{
    std::vector<unsigned char> record = export_test::RecordOf(RegistersAt(t, forwardCentiKwh));
    for (int i = 0; i < 4; ++i) {
        record[static_cast<std::size_t>(i)] = static_cast<unsigned char>(dataId >> (8 * i));
    }
    return record;
}

// Rows every `stepS` seconds from `end - spanS` to `end` for `dataId`;
// returns the number written, and the last forward energy in `lastCentiKwh`
// (if given). The file is created with the store's schema.
inline long FillHistory(const std::string& path, uint32_t dataId, int64_t end, int64_t spanS, int64_t stepS,
                        double startKwh = 1000.0, int64_t* lastCentiKwh = nullptr)
{
    hostlib::HistoryOptions options;
    options.flushMs = 0; // written a day at a time
    options.maxQueued = static_cast<std::size_t>(86400 / stepS + 2);
    hostlib::HistoryStore store(path, options);
    long n = 0;
    double kwh = startKwh;
    for (int64_t t = end - spanS; t <= end; t += stepS) {
        kwh += PowerAt(t) * static_cast<double>(stepS) / 3600.0;
        const int64_t centiKwh = std::llround(kwh * 100);
        if (lastCentiKwh != nullptr) {
            *lastCentiKwh = centiKwh;
        }
        const auto record = RecordAt(t, dataId, centiKwh);
        store.Append(static_cast<std::time_t>(t), dataId, record.data(), static_cast<unsigned>(record.size()));
        if (++n % (86400 / stepS) == 0 && !store.Flush()) {
            throw std::runtime_error("cannot write " + path);
        }
    }
    if (!store.Flush()) {
        throw std::runtime_error("cannot write " + path);
    }
    return n;
}

} // namespace page_test
