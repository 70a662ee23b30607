// The device past January 2038, where a 32-bit time_t has overflowed: a
// round completed on 2040-02-29 at 12:34:56 (local time, UTC here) carries
// that time in its record and its snapshot, and the value query takes the
// data as fresh. On 32-bit ARM this holds only for a build with 64-bit time.
//
// The clock is the test's: time() is defined here, so the device's calls
// (the round's stamp and the query's age, through Boost's second_clock) get
// the time set. With 64-bit time on 32-bit ARM, the C library's header maps
// time() to __time64, and so does this definition.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/capture_stdout.h"
#include "support/test_device.h"
#include "support/utc_zone.h"

namespace {

std::atomic<long long> g_fixedNow{0}; // 0: the real clock

} // namespace

extern "C" time_t time(time_t* out) noexcept
{
    time_t now = static_cast<time_t>(g_fixedNow.load());
    if (now == 0) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

namespace {

class PastJanuary2038 : public testing::Test {
protected:
    ~PastJanuary2038() override { g_fixedNow = 0; }

    test_support::UtcZone utc_;
};

TEST_F(PastJanuary2038, RoundStampsSnapshotAndAgeKeepTheTime)
{
    ASSERT_EQ(sizeof(time_t), 8u) << "time_t of 32 bits ends in January 2038";
    const long long leapDay2040 = 2214131696LL; // 2040-02-29 12:34:56 UTC, past 2^31
    g_fixedNow = leapDay2040;

    TestDevice d;
    d.b_mode_ = 1;
    CaptureStdout([&] { d.RoundDone(); });

    const unsigned char* stamp = d.RecordBytes() + 58;
    uint16_t year = 0;
    std::memcpy(&year, stamp, sizeof year);
    EXPECT_EQ(year, 2040);
    EXPECT_EQ(std::vector<int>(stamp + 2, stamp + 7), (std::vector<int>{2, 29, 12, 34, 56}));
    EXPECT_EQ(d.jsonData_["更新时间"].asString(), "2040-2-29 12:34:56");

    // Half a minute later the data is fresh: the query does not serve the
    // signal rather than calling the data too old; a minute later it is.
    const auto query = [&d](long long at) {
        g_fixedNow = at;
        try {
            d.Get_Value(0, "x");
        } catch (const std::out_of_range& e) {
            return std::string(e.what());
        }
        return std::string("a value");
    };
    EXPECT_EQ(query(leapDay2040 + 30), "不支持变量");
    EXPECT_EQ(query(leapDay2040 + 61), "数据已超时");
}

} // namespace
