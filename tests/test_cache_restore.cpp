// Cache restore: only a whole record is taken; it then completes a round
// like a polled one, stamped with the restore time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recording_sink.h"
#include "support/capture_stdout.h"
#include "support/test_device.h"
#include "ttime.h"

namespace {

// A recognisable record image: data id 4711, voltage raw 2201, and an old
// update time (2001-02-03 04:05:06) in the last seven bytes.
std::vector<unsigned char> CachedRecord(std::size_t length = 65)
{
    std::vector<unsigned char> bytes(length, 0);
    // Byte i holds i, so a shifted or partial copy would show. The first four bytes are left for
    // the data id, which only an image of at least 65 bytes gets: the time starts at 58 and its
    // seven bytes end at 65.
    for (std::size_t i = 4; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    if (bytes.size() >= 65) {
        const uint32_t id = 4711;
        std::memcpy(bytes.data(), &id, sizeof id);
        const uint16_t voltage = 2201;
        std::memcpy(bytes.data() + 16, &voltage, sizeof voltage);
        const ttime_t old{2001, 2, 3, 4, 5, 6};
        std::memcpy(bytes.data() + 58, &old, sizeof old);
    }
    return bytes;
}

TEST(CacheRestore, WrongLengthsChangeNothing)
{
    const std::vector<unsigned char> big = CachedRecord(200);
    // The buffer holds 200 bytes, so the positive lengths lie inside it and the refusal rests on
    // the length alone. 64 and 66 sit beside the right size, 130 is two records, and -65 has only
    // its sign wrong.
    for (int length : {64, 66, 0, -1, -65, 130, 200}) {
        SCOPED_TRACE(length);
        TestDevice d;
        d.SetDataId(9);
        // A mark in an otherwise zero record. The image differs here and is nonzero from byte 4
        // on, so even a partly copied one shows in the checks below.
        d.RecordBytes()[0] = 9;
        const std::string out = CaptureStdout([&] { EXPECT_FALSE(d.LoadFromCache(big.data(), length)); });
        EXPECT_EQ(out, "");
        EXPECT_TRUE(d.sink.calls.empty());
        EXPECT_FALSE(d.dataReady_);
        EXPECT_TRUE(d.updateTime_.is_not_a_date_time());
        EXPECT_EQ(d.RecordBytes()[0], 9);
        for (int i = 1; i < 65; ++i) {
            EXPECT_EQ(d.RecordBytes()[i], 0) << i;
        }
    }
}

TEST(CacheRestore, NullDataIsRefused)
{
    TestDevice d;
    // 65 is the right length, so the null pointer alone decides.
    EXPECT_FALSE(d.LoadFromCache(nullptr, 65));
    EXPECT_TRUE(d.sink.calls.empty());
    EXPECT_FALSE(d.dataReady_);
}

TEST(CacheRestore, StringOfWrongLengthIsRefused)
{
    for (std::size_t length : {64u, 66u, 0u}) {
        TestDevice d;
        const std::vector<unsigned char> bytes = CachedRecord(length);
        EXPECT_FALSE(d.LoadFromCache(std::string(bytes.begin(), bytes.end())));
        EXPECT_TRUE(d.sink.calls.empty());
    }
}

// What a restore publishes, for both forms.
struct Restored {
    bool result = false;
    std::vector<std::string> ops;
    std::string sent;   // hex
    std::string stored; // hex
    std::string record; // hex of the device's record afterwards
    ttime_t stamp{};
    std::string output;
};

Restored Restore(bool stringForm, int mode)
{
    TestDevice d;
    d.SetDataId(5);
    // Set directly, without loading settings, so the signal entered below is the whole table: one
    // signal, hence one threshold check in mode 1.
    d.b_mode_ = mode;
    d.aiSignalMap_["电压"] = {"0110010001", "volt"};
    const std::vector<unsigned char> bytes = CachedRecord();
    Restored r;
    r.output = CaptureStdout([&] {
        r.result = stringForm ? d.LoadFromCache(std::string(bytes.begin(), bytes.end()))
                              : d.LoadFromCache(bytes.data(), 65);
    });
    EXPECT_TRUE(d.dataReady_);
    r.ops = d.sink.Ops();
    // Guards the index, so that a missing host call leaves the hex text empty and fails the
    // caller's comparison.
    if (!d.sink.Of("SendSP").empty()) {
        r.sent = d.sink.Of("SendSP")[0].args["data"].asString();
    }
    if (!d.sink.Of("SaveDeviceHistory").empty()) {
        r.stored = d.sink.Of("SaveDeviceHistory")[0].args["data"].asString();
    }
    r.record = ToHex(d.RecordBytes(), 65);
    // Converted from the device's own time, so that the last seven record bytes can be checked
    // without predicting the second.
    r.stamp = get_ttime(d.updateTime_);
    if (mode == 1) {
        // The snapshot was rebuilt from the restored record.
        EXPECT_EQ(d.jsonData_["电压"].asFloat(), 220.1f);
        const auto checks = d.sink.Of("CheckThreshold");
        EXPECT_EQ(checks.size(), 1u);
    }
    return r;
}

TEST(CacheRestore, WholeRecordCompletesARound)
{
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        const Restored r = Restore(false, mode);
        EXPECT_TRUE(r.result);
        EXPECT_EQ(r.output, "rvSize is 0\n");
        // Sending has to come first and storing last; in mode 1 the threshold check falls between
        // them.
        EXPECT_EQ(r.ops.front(), "SendSP");
        EXPECT_EQ(r.ops.back(), "SaveDeviceHistory");

        // The cached bytes are taken as they are, the data id included; only
        // the update time is the restore's.
        const std::vector<unsigned char> bytes = CachedRecord();
        // Hex takes two characters a byte, so 116 characters are the first 58 bytes, the part
        // before the update time. The two checks after it show that the last seven bytes are the
        // restore's time and no longer the one from 2001.
        EXPECT_EQ(r.record.substr(0, 116), ToHex(bytes.data(), 58));
        EXPECT_EQ(r.record.substr(116), ToHex(reinterpret_cast<const unsigned char*>(&r.stamp), 7));
        EXPECT_NE(r.record.substr(116), ToHex(bytes.data() + 58, 7));
        EXPECT_EQ(r.sent, r.record);
        EXPECT_EQ(r.stored, r.record);
    }
}

TEST(CacheRestore, BothFormsBehaveAlike)
{
    for (int mode : {1, 5, 3}) {
        SCOPED_TRACE(mode);
        // Each call builds a device of its own, and the two may fall into different seconds, so
        // their records can be compared only up to character 116.
        const Restored bytes = Restore(false, mode);
        const Restored text = Restore(true, mode);
        EXPECT_EQ(bytes.result, text.result);
        EXPECT_EQ(bytes.ops, text.ops);
        EXPECT_EQ(bytes.output, text.output);
        // The same record, up to the time stamp of the restore itself.
        EXPECT_EQ(bytes.record.substr(0, 116), text.record.substr(0, 116));
        EXPECT_EQ(bytes.sent.substr(0, 116), text.sent.substr(0, 116));
    }
}

TEST(CacheRestore, ReplacesTheDataIdThatSettingsWrote)
{
    TestDevice d;
    d.SetDataId(5);
    d.b_mode_ = 0;
    // Runs first so that the settings put id 5 into the record; the restore then has something to
    // overwrite with 4711.
    CaptureStdout([&] { d.InitSetting(Json::Value()); });
    const std::vector<unsigned char> bytes = CachedRecord();
    CaptureStdout([&] { EXPECT_TRUE(d.LoadFromCache(bytes.data(), 65)); });
    uint32_t id = 0;
    std::memcpy(&id, d.RecordBytes(), sizeof id);
    EXPECT_EQ(id, 4711u);
}

} // namespace
