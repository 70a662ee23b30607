// A new device: its defaults, the host's small defaults, independence.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "support/capture_stdout.h"
#include "support/test_device.h"

namespace {

// Constructs devices without configuring or polling them and checks the state and answers they
// start with. Each test makes its own TestDevice, so the order of the tests does not matter.
// AllZero stops at the first nonzero byte and is true when n is 0; the tests run it over the 65
// bytes of the raw record. The last test writes to one device and reads another, to show that this
// state belongs to the object.
bool AllZero(const unsigned char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(DeviceDefaults, NewDevice)
{
    TestDevice d;
    EXPECT_EQ(d.DeviceType(), "dds3366d");
    EXPECT_EQ(d.baudRate_, 9600u);
    EXPECT_EQ(d.slaveAddr_, 1);
    EXPECT_EQ(d.b_mode_, 1);
    EXPECT_EQ(d.writeResult_, -1);
    EXPECT_EQ(d.writeValue_, -1);
    EXPECT_TRUE(AllZero(d.RecordBytes(), 65));
    EXPECT_TRUE(d.jsonData_.isNull());
    EXPECT_TRUE(d.lastJsonTime_.is_not_a_date_time());
    EXPECT_TRUE(d.nmAlarmIdMap_.empty());
    EXPECT_TRUE(d.signalNameMap_.empty());
    EXPECT_TRUE(d.alarmSignalIdMap_.empty());
    EXPECT_TRUE(d.upThresholdMap_.empty());
    EXPECT_TRUE(d.up2ThresholdMap_.empty());
    EXPECT_TRUE(d.lowThresholdMap_.empty());
    EXPECT_TRUE(d.low2ThresholdMap_.empty());
    EXPECT_TRUE(d.aiSignalMap_.empty());
    EXPECT_EQ(d.DataId(), 0u);
    EXPECT_FALSE(d.UseControllerDb());
    EXPECT_FALSE(d.dataReady_);
}

TEST(DeviceDefaults, NotADateTimeIsTheLargestMinusOne)
{
    // The snapshot's rebuild test compares this tick count as a plain number.
    TestDevice d;
    // The memcpy below takes 8 bytes, so another size must stop the build instead of reading past
    // the object or missing part of it.
    static_assert(sizeof(boost::posix_time::ptime) == 8, "one 64-bit tick count");
    int64_t ticks = 0;
    std::memcpy(&ticks, &d.lastJsonTime_, sizeof ticks);
    // The 64-bit maximum itself is Boost's positive infinity, so not-a-date-time sits one below
    // it.
    EXPECT_EQ(ticks, 0x7FFFFFFFFFFFFFFELL);
}

TEST(DeviceDefaults, ChildDevicesAreEmpty)
{
    TestDevice d;
    for (unsigned int n : {0u, 1u, 7u, 0xFFFFFFFFu}) {
        EXPECT_EQ(d.GetChildVDevice(n), nullptr) << n;
    }
    EXPECT_TRUE(d.GetAllChildVDevices().empty());
}

TEST(DeviceDefaults, OnErrorPrintsAndReturnsZero)
{
    TestDevice d;
    int result = -1;
    // result starts at -1, so a 0 afterwards can only come from the call.
    const std::string out = CaptureStdout([&] { result = d.on_error(); });
    EXPECT_EQ(out, "SPModbus get error\n");
    EXPECT_EQ(result, 0);
}

TEST(DeviceDefaults, RunCheckThresholdChangesNothing)
{
    TestDevice d;
    d.RunCheckThreshold();
    EXPECT_TRUE(d.sink.calls.empty());
    EXPECT_TRUE(AllZero(d.RecordBytes(), 65));
}

TEST(DeviceDefaults, InterfaceDefaultValueQueryIsNotReady)
{
    TestDevice d;
    const VDeviceInterface& base = d;
    try {
        // The qualified name bypasses virtual dispatch, so the interface's own body runs even
        // where a derived class overrides it.
        base.VDeviceInterface::Get_Value(0, "x");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "数据未就绪");
    }
}

TEST(DeviceDefaults, TwoDevicesShareNoState)
{
    TestDevice a;
    TestDevice b;
    a.data_.voltage = 2200;
    a.b_mode_ = 5;
    a.aiSignalMap_["电压"] = {"x", "y"};
    a.jsonData_["电压"] = 220.0;
    EXPECT_TRUE(AllZero(b.RecordBytes(), 65));
    EXPECT_EQ(b.b_mode_, 1);
    EXPECT_TRUE(b.aiSignalMap_.empty());
    EXPECT_TRUE(b.jsonData_.isNull());
}

} // namespace
