// The snapshot of current values: each member's JSON type and value from a
// fixture record, and the rebuild keyed to the round's update time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "register_codec.h"
#include "support/test_device.h"

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;

// Fills a device's raw record from a table, runs GenJsonData and compares the JSON object it
// leaves in jsonData_. Load writes the record and the test then sets updateTime_, because a
// rebuild happens only when that differs from lastJsonTime_, and in a new device the two are
// equal. The later tests change the record, the time or the existing JSON between calls to show
// what triggers a rebuild, what it keeps and that it waits for jsonMutex_.
ptime Midnight(int year, int month, int day)
{
    return ptime(boost::gregorian::date(static_cast<unsigned short>(year),
                                        static_cast<unsigned short>(month),
                                        static_cast<unsigned short>(day)));
}

// A run of consecutive 16-bit words starting at a byte offset. A 32-bit value takes two, high word
// first: {4, {0x0001, 0x86A0}} fills bytes 4 to 7 with 100000.
struct Words {
    std::size_t offset;
    std::vector<uint16_t> words;
};

// Raw field values with no calendar check, so a case can hold month 255, which a real date type
// would reject.
struct UpdateTime {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
};

struct Member {
    const char* key;
    Json::Value value; // its JSON type is part of the expectation
};

// members may list only some keys; the rest are still required to exist, but their values are not
// compared.
struct SnapshotCase {
    const char* name;
    std::vector<Words> record;
    UpdateTime update;
    std::vector<Member> members;
};

// Bytes that no entry names keep their old content, which is zero in a new device. The update time
// goes in last, at bytes 58 to 64.
void Load(TestDevice& d, const SnapshotCase& c)
{
    unsigned char* r = d.RecordBytes();
    for (const Words& w : c.record) {
        for (std::size_t i = 0; i < w.words.size(); ++i) {
            dds::StoreWord(r, w.offset + 2 * i, w.words[i]);
        }
    }
    dds::StoreWord(r, 58, c.update.year);
    r[60] = c.update.month;
    r[61] = c.update.day;
    r[62] = c.update.hour;
    r[63] = c.update.minute;
    r[64] = c.update.second;
}

const char* const kKeys[] = {
    "当前组合有功总电能", "当前正向有功总电能", "当前反向有功总电能", "电压", "电流",
    "有功功率", "功率因数", "频率", "无功功率", "视在功率", "秒（BCD解码）", "分（BCD解码）",
    "时（BCD解码）", "周（BCD解码）", "日（BCD解码）", "月（BCD解码）", "年（BCD解码）",
    "通信地址", "通信速率及校验位", "写编程允许", "更新时间",
};

// Integer members drop the fraction toward zero: energy -12345 / 100 gives -123, not -124, and
// current -1999 / 1000 gives -1. Voltage, power factor and frequency are divided as float and then
// widened, hence 2201 / 10 is 220.100006103515625. The BCD members split off only the lowest
// digit: 0x0059 gives 5 * 10 + 9 = 59, but 0x0123 gives 18 * 10 + 3 = 183 and 0x2024 gives 514 *
// 10 + 4 = 5144.
const SnapshotCase kCases[] = {
    {"fixture",
     {
         {4, {0x0001, 0x86A0}},  // 100000
         {8, {0xFFFF, 0xFF9C}},  // -100
         {12, {0xFFFF, 0xCFC7}}, // -12345
         {16, {2201}},
         {18, {0x0000, 999}},
         {22, {0x0001, 0xE240}}, // 123456
         {26, {985}},
         {28, {5001}},
         {30, {0xFFFF, 0xCFC7}}, // -12345
         {34, {0x7FFF, 0xFFFF}}, // largest
         {38, {0x0059}},
         {40, {0x0123}},
         {42, {0x0023}},
         {44, {0x0006}},
         {46, {0x0031}},
         {48, {0x0012}},
         {50, {0x2024}},
         {52, {1}},
         {54, {0x0040}},
         {56, {0xA55A}},
     },
     {2024, 12, 31, 0, 0, 0},
     {
         {"当前组合有功总电能", Json::Value(1000)},
         {"当前正向有功总电能", Json::Value(-1)},
         {"当前反向有功总电能", Json::Value(-123)},
         {"电压", Json::Value(220.100006103515625)},
         {"电流", Json::Value(0)},
         {"有功功率", Json::Value(12)},
         {"功率因数", Json::Value(0.98500001430511474609375)},
         {"频率", Json::Value(50.009998321533203125)},
         {"无功功率", Json::Value(-1)},
         {"视在功率", Json::Value(214748)},
         {"秒（BCD解码）", Json::Value(59)},
         {"分（BCD解码）", Json::Value(183)},
         {"时（BCD解码）", Json::Value(23)},
         {"周（BCD解码）", Json::Value(6)},
         {"日（BCD解码）", Json::Value(31)},
         {"月（BCD解码）", Json::Value(12)},
         {"年（BCD解码）", Json::Value(5144)},
         {"通信地址", Json::Value(1.0)},
         {"通信速率及校验位", Json::Value("无效值")},
         {"写编程允许", Json::Value("无效值")},
         {"更新时间", Json::Value("2024-12-31 0:0:0")},
     }},
    {"codes and signs",
     {
         {4, {0x8000, 0x0000}}, // smallest
         {16, {2200}},
         {18, {0xFFFF, 0xF831}}, // -1999
         {26, {0xFE0C}},         // -500
         {28, {0xFFFF}},
         {50, {0x0024}},
         {52, {0xFFFF}},
         {54, {0x0140}},
         {56, {0x5AA5}},
     },
     {2024, 5, 7, 9, 3, 5},
     {
         {"当前组合有功总电能", Json::Value(-21474836)},
         {"电压", Json::Value(220.0)},
         {"电流", Json::Value(-1)},
         {"功率因数", Json::Value(-0.5)},
         {"频率", Json::Value(655.3499755859375)},
         {"年（BCD解码）", Json::Value(24)},
         {"通信地址", Json::Value(65535.0)},
         {"通信速率及校验位", Json::Value("9600bps,无校验")},
         {"写编程允许", Json::Value("允许")},
         {"更新时间", Json::Value("2024-5-7 9:3:5")},
     }},
    {"other codes",
     {
         {16, {0xFC18}}, // unsigned: 64536
         {26, {0xFC18}}, // signed: -1000
         {54, {0x0240}},
         {56, {0x0000}},
     },
     {65535, 255, 255, 255, 255, 255},
     {
         {"电压", Json::Value(6453.60009765625)},
         {"功率因数", Json::Value(-1.0)},
         {"通信速率及校验位", Json::Value("9600bps,奇校验")},
         {"写编程允许", Json::Value("禁止")},
         {"更新时间", Json::Value("65535-255-255 255:255:255")},
     }},
};

TEST(JsonSnapshot, MembersHaveTheirTypeAndValue)
{
    for (const SnapshotCase& c : kCases) {
        TestDevice d;
        Load(d, c);
        // This time only triggers the rebuild. The 更新时间 text comes from record bytes 58 to 64,
        // without zero padding: the second case expects 2024-5-7 9:3:5 under this same value.
        d.updateTime_ = Midnight(2024, 12, 31);
        d.GenJsonData();

        ASSERT_TRUE(d.jsonData_.isObject()) << c.name;
        const std::vector<std::string> names = d.jsonData_.getMemberNames();
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
                  std::set<std::string>(std::begin(kKeys), std::end(kKeys)))
            << c.name;
        for (const Member& m : c.members) {
            // operator[] on a non-const value inserts a null for a missing key, so the key set had
            // to be read before this loop.
            const Json::Value& got = d.jsonData_[m.key];
            EXPECT_EQ(got.type(), m.value.type()) << c.name << ": " << m.key;
            EXPECT_EQ(got, m.value) << c.name << ": " << m.key << " is " << got.toStyledString();
        }
    }
}

TEST(JsonSnapshot, NotBuiltBeforeTheFirstRound)
{
    // updateTime_ and lastJsonTime_ both start as not-a-date-time.
    TestDevice d;
    Load(d, kCases[0]);
    d.GenJsonData();
    EXPECT_TRUE(d.jsonData_.isNull());
    EXPECT_TRUE(d.lastJsonTime_.is_not_a_date_time());
}

TEST(JsonSnapshot, RebuiltWhenTheUpdateTimeChanges)
{
    TestDevice d;
    Load(d, kCases[0]);
    const ptime t = Midnight(2024, 12, 31);
    d.updateTime_ = t;
    d.GenJsonData();
    EXPECT_EQ(d.lastJsonTime_, t);
    const Json::Value first = d.jsonData_;

    // Replies of a round in progress change the record, not the snapshot.
    dds::StoreWord(d.RecordBytes(), 16, 2300);
    d.GenJsonData();
    d.GenJsonData();
    EXPECT_EQ(d.jsonData_, first);

    // Any difference of the tick count rebuilds: one microsecond, or only the
    // upper 32 bits of the count.
    const ptime later[] = {t + microseconds(1), t + microseconds(1) + microseconds(1LL << 32)};
    // The first rebuild picks up the 2300 stored above, which the two calls with an unchanged time
    // ignored.
    double expectedVoltage = 230.0;
    for (const ptime& u : later) {
        d.updateTime_ = u;
        d.GenJsonData();
        EXPECT_EQ(d.lastJsonTime_, u);
        EXPECT_EQ(d.jsonData_["电压"], Json::Value(expectedVoltage));
        expectedVoltage = 240.0;
        // Stored after the check, so only the next pass, with its new time, shows 240.0.
        dds::StoreWord(d.RecordBytes(), 16, 2400);
    }
}

TEST(JsonSnapshot, RebuildReplacesMembersAndRemovesNothing)
{
    TestDevice d;
    d.updateTime_ = Midnight(2024, 1, 1);
    d.jsonData_["其他"] = "kept";
    d.jsonData_["电压"] = "replaced";
    d.GenJsonData();
    EXPECT_EQ(d.jsonData_["其他"], Json::Value("kept"));
    EXPECT_EQ(d.jsonData_["电压"], Json::Value(0.0));
    // The 21 keys of a rebuild plus 其他; 电压 was overwritten in place and adds none.
    EXPECT_EQ(d.jsonData_.size(), 22u);
}

TEST(JsonSnapshot, RebuildHoldsTheMutex)
{
    TestDevice d;
    d.updateTime_ = Midnight(2024, 1, 1);
    std::future<void> rebuild;
    {
        std::lock_guard<std::mutex> held(d.jsonMutex_);
        // launch::async forces a second thread. A deferred call would not start until get(), and
        // wait_for would report deferred instead of timeout.
        rebuild = std::async(std::launch::async, [&d] { d.GenJsonData(); });
        EXPECT_EQ(rebuild.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        EXPECT_TRUE(d.jsonData_.isNull());
    }
    // The inner scope has released the mutex, so the rebuild can finish; the long limit only
    // bounds a hang.
    ASSERT_EQ(rebuild.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    rebuild.get();
    EXPECT_TRUE(d.jsonData_.isObject());
    // Released on the way out, also when nothing was rebuilt.
    d.GenJsonData();
    // The time is unchanged, so the call above took the path without a rebuild. A successful
    // try_lock must be undone, since destroying a locked mutex is undefined.
    EXPECT_TRUE(d.jsonMutex_.try_lock());
    d.jsonMutex_.unlock();
}

} // namespace
