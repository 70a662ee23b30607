// The simulator's meter: served registers, Modbus answers, moving defaults,
// framing and fault decisions.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "adu_framing.h"
#include "fault_plan.h"
#include "meter_model.h"
#include "reply_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::MeterModel;

// Checks a single meter and the pieces that carry its answers, without a socket or serial line.
// Reply hands a request PDU and a time to BuildReplyPdu, which reads or writes the MeterModel and
// returns the answer or an exception PDU. Fixed models must hold their values while default ones
// move with the time given to StartRound. The framing tests then wrap PDUs for RTU and TCP and
// spoil them, and the fault tests check how FaultPlan shares requests among reply, drop and
// corruption.
Bytes Reply(MeterModel& m, const Bytes& pdu, MeterModel::Clock::time_point now = MeterModel::Clock::now())
{
    return sim::BuildReplyPdu(m, pdu.data(), pdu.size(), now);
}

// GoogleTest builds a new fixture for each test, so registers written in one test are back at
// these values in the next.
class FixedMeter : public testing::Test {
protected:
    MeterModel meter = MeterModel::Fixed({{0, 0x0001}, {1, 0x86A0}, {6, 2201}, {500, 0x59}, {40960, 0}});
};

TEST_F(FixedMeter, Answers)
{
    // A refusal is the function code with 0x80 added and one exception code: 1 for an unknown
    // function, 2 for an unserved register, 3 for a bad count or length. A read of 3 registers
    // from 15 would touch 17, so the whole block is refused with 83 02.
    const struct {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"read pair", {0x03, 0, 0, 0, 2}, {0x03, 4, 0x00, 0x01, 0x86, 0xA0}},
        {"read input registers", {0x04, 0, 6, 0, 1}, {0x04, 2, 0x08, 0x99}},
        {"read the clock", {0x03, 0x01, 0xF4, 0, 1}, {0x03, 2, 0, 0x59}},
        {"read 40960", {0x03, 0xA0, 0x00, 0, 1}, {0x03, 2, 0, 0}},
        {"unserved register", {0x03, 0, 17, 0, 1}, {0x83, 2}},
        {"block runs past 16", {0x03, 0, 15, 0, 3}, {0x83, 2}},
        {"between the clock and 550", {0x03, 0x01, 0xFC, 0, 1}, {0x83, 2}},
        {"count 0", {0x03, 0, 0, 0, 0}, {0x83, 3}},
        {"count 126", {0x03, 0, 0, 0, 126}, {0x83, 3}},
        {"short request", {0x03, 0, 0}, {0x83, 3}},
        {"write unserved", {0x06, 0, 17, 0, 1}, {0x86, 2}},
        {"multiple write, bad byte count", {0x10, 0x01, 0xF4, 0, 2, 3, 0, 1, 0, 2}, {0x90, 3}},
        {"multiple write past the clock", {0x10, 0x01, 0xFB, 0, 2, 4, 0, 1, 0, 2}, {0x90, 2}},
        {"other function", {0x05, 0, 0, 0xFF, 0}, {0x85, 1}},
    };
    for (const auto& c : cases) {
        // The rows share one meter, so anything a refused write left behind would still be there
        // after the loop.
        EXPECT_EQ(Reply(meter, c.request), c.reply) << c.what;
    }
    // None of the refused writes changed anything.
    EXPECT_EQ(meter.Register(507), 0);
    // The write to 507 and 508 is refused as a whole although 507 is served, and the one with byte
    // count 3 for two registers must not store its first value here.
    EXPECT_EQ(meter.Register(500), 0x59);
}

TEST_F(FixedMeter, WritesEchoAndChangeRegisters)
{
    const Bytes single{0x06, 0xA0, 0x00, 0x5A, 0xA5};
    EXPECT_EQ(Reply(meter, single), single);
    EXPECT_EQ(meter.Register(40960), 0x5AA5);

    // Two registers from 0x01F4 (500) in 4 data bytes. The answer repeats only the start address
    // and the count, while a single write is echoed whole.
    const Bytes multiple{0x10, 0x01, 0xF4, 0, 2, 4, 0, 0x10, 0, 0x20};
    EXPECT_EQ(Reply(meter, multiple), (Bytes{0x10, 0x01, 0xF4, 0, 2}));
    EXPECT_EQ(meter.Register(500), 0x10);
    EXPECT_EQ(meter.Register(501), 0x20);
}

TEST_F(FixedMeter, ValuesDoNotMove)
{
    const auto later = MeterModel::Clock::now() + std::chrono::hours(1);
    Reply(meter, {0x03, 0, 0, 0, 2}, later);
    EXPECT_EQ(meter.Register(1), 0x86A0);
    EXPECT_EQ(meter.Register(6), 2201);
    EXPECT_EQ(meter.Register(7), 0); // not in the profile
}

TEST(FixedMeterProfile, RefusesUnservedAddress)
{
    EXPECT_THROW(MeterModel::Fixed({{17, 1}}), std::invalid_argument);
}

uint32_t Pair(const MeterModel& m, uint16_t a)
{
    // High word first, widened before the shift so that it cannot overflow int.
    return static_cast<uint32_t>(m.Register(a)) << 16 | m.Register(static_cast<uint16_t>(a + 1));
}

TEST(MovingMeter, PlausibleValuesThatMoveWithTime)
{
    const auto start = MeterModel::Clock::from_time_t(1700000000);
    MeterModel m(MeterModel::Defaults{}, start);
    EXPECT_NEAR(m.Register(6), 2200, 40);   // 0.1 V
    EXPECT_NEAR(m.Register(12), 5000, 10);  // 0.01 Hz
    EXPECT_NEAR(m.Register(11), 980, 30);   // power factor
    EXPECT_EQ(m.Register(507), 1);
    EXPECT_EQ(m.Register(550), 0x0140);
    const uint32_t energy = Pair(m, 2);
    EXPECT_EQ(Pair(m, 0), energy + Pair(m, 4)); // combined = forward + reverse

    // One hour at about 2.2 kW adds about 2.2 kWh (220 in 0.01 kWh); the BCD
    // clock follows the local time.
    m.StartRound(start + std::chrono::hours(1));
    // The difference is unsigned, so a count that fell would wrap to a huge number and fail as
    // well.
    EXPECT_NEAR(static_cast<double>(Pair(m, 2) - energy), 226.0, 20.0);
    const std::time_t t = 1700000000 + 3600;
    std::tm local{};
    localtime_r(&t, &local);
    // BCD keeps one decimal digit in each half byte: 20 seconds become 0x20.
    EXPECT_EQ(m.Register(500), (local.tm_sec / 10) << 4 | local.tm_sec % 10);
    EXPECT_EQ(m.Register(502), (local.tm_hour / 10) << 4 | local.tm_hour % 10);
    // tm_year counts from 1900, so 2023 is 123; the remainder 23 is stored as 0x23.
    EXPECT_EQ(m.Register(506), ((local.tm_year % 100) / 10) << 4 | local.tm_year % 10);
}

TEST(MovingMeter, WrittenRegisterStops)
{
    const auto start = MeterModel::Clock::from_time_t(1700000000);
    MeterModel m(MeterModel::Defaults{}, start);
    // 2345 lies outside the 2160 to 2240 expected of a moving voltage, so a recomputed value could
    // not pass for the written one.
    ASSERT_TRUE(m.Write(6, {2345}));
    m.StartRound(start + std::chrono::seconds(10));
    EXPECT_EQ(m.Register(6), 2345);
}

TEST(AduFraming, RtuCrcLowByteFirst)
{
    // The well-known request 01 03 00 00 00 02 carries CRC C4 0B.
    const Bytes frame = sim::FrameRtu(1, {0x03, 0, 0, 0, 2});
    EXPECT_EQ(frame, (Bytes{0x01, 0x03, 0, 0, 0, 2, 0xC4, 0x0B}));
    EXPECT_EQ(sim::Crc16(frame.data(), frame.size()), 0); // a frame with its CRC checks to 0

    Bytes spoiled = frame;
    // The flag is false for an RTU frame, where the damage must show in the CRC.
    sim::Corrupt(spoiled, false);
    EXPECT_NE(sim::Crc16(spoiled.data(), spoiled.size()), 0);
}

TEST(AduFraming, TcpHeaderEchoesTransaction)
{
    const Bytes frame = sim::FrameTcp(0x1234, 1, {0x03, 2, 0, 7});
    // The length field is 5: the unit address and the four PDU bytes, without the six bytes before
    // them.
    EXPECT_EQ(frame, (Bytes{0x12, 0x34, 0, 0, 0, 5, 1, 0x03, 2, 0, 7}));
    Bytes spoiled = frame;
    // A TCP frame has no CRC to break, so the transaction number must change and the answer no
    // longer matches its request.
    sim::Corrupt(spoiled, true);
    EXPECT_NE(spoiled[0] << 8 | spoiled[1], 0x1234);
}

TEST(FaultPlan, RatesAndCountsAddUp)
{
    sim::FaultPlan plan(0.1, 0.2, 42);
    for (int i = 0; i < 10000; ++i) {
        plan.Next();
    }
    const auto& c = plan.Counts();
    EXPECT_EQ(c.requests, 10000u);
    EXPECT_EQ(c.replies + c.dropped + c.corrupted, c.requests);
    // The standard deviation is about 30 for 10000 draws at 0.1, so 150 leaves five of them on
    // either side.
    EXPECT_NEAR(static_cast<double>(c.dropped), 1000, 150);
    // Corruption is drawn among the requests not dropped: 0.9 * 0.2.
    EXPECT_NEAR(static_cast<double>(c.corrupted), 1800, 200);
}

TEST(FaultPlan, SameSeedSameFaults)
{
    sim::FaultPlan a(0.3, 0.3, 7);
    sim::FaultPlan b(0.3, 0.3, 7);
    for (int i = 0; i < 200; ++i) {
        // Stops at the first difference, since two plans out of step would go on differing.
        ASSERT_EQ(a.Next(), b.Next()) << i;
    }
    sim::FaultPlan none(0.0, 0.0, 7);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(none.Next(), sim::FaultAction::Reply);
    }
}

} // namespace
