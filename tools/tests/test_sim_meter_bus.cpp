// The simulator's bus: several meters on one line, each with its own
// registers and faults; absent addresses, broadcasts and address moves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "meter_bus.h"
#include "reply_builder.h"
#include "support/temp_work_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::FaultPlan;
using sim::MeterBus;
using sim::MeterModel;
using namespace std::chrono_literals;

// One fixed moment for every request, so meters whose values move with time give the same readings
// on each run.
const auto kNow = MeterModel::Clock::from_time_t(1700000000);

// A meter with constant registers: the voltage in 6 and its own address in 507. The address is
// passed again to Add, and the two should agree. Registers not listed here, such as 506, read 0.
MeterModel Fixed(uint16_t voltage, uint16_t address)
{
    return MeterModel::Fixed({{6, voltage}, {507, address}});
}

// The arguments are the chance to drop, the chance to spoil and the seed. The form with four
// numbers puts the chance of a late reply before the seed.
FaultPlan NoFaults() { return FaultPlan(0, 0, 1); }

// Sends one request without address byte or checksum, since the bus takes the address separately.
// An empty result means that the line stays silent.
std::optional<sim::BusReply> Ask(MeterBus& bus, uint8_t address, const Bytes& pdu)
{
    return bus.Handle(address, pdu.data(), pdu.size(), kNow);
}

const Bytes kReadVoltage{0x03, 0, 6, 0, 1};
// 0x01FB is 507, the register that holds the meter's address.
const Bytes kReadAddress{0x03, 0x01, 0xFB, 0, 1};

// Writes one register, 507, with the new address in the low byte. A successful reply repeats the
// request, so tests compare the reply with MoveTo as well.
Bytes MoveTo(uint8_t to) { return {0x06, 0x01, 0xFB, 0, to}; }

class SimBus : public testing::Test {
protected:
    // The voltages differ so that a reply shows which meter sent it, and the gaps leave addresses
    // such as 3, 7 and 9 free.
    SimBus()
    {
        bus.Add(1, Fixed(2201, 1), NoFaults());
        bus.Add(2, Fixed(2302, 2), NoFaults());
        bus.Add(5, Fixed(2405, 5), NoFaults());
    }
    MeterBus bus;
};

TEST_F(SimBus, EachAnswersFromItsOwnRegisters)
{
    // Function, byte count, then the value with the high byte first: 2201 is 0x0899, 2302 is
    // 0x08FE and 2405 is 0x0965.
    const struct {
        uint8_t address;
        Bytes reply;
    } cases[] = {
        {1, {0x03, 2, 0x08, 0x99}},
        {2, {0x03, 2, 0x08, 0xFE}},
        {5, {0x03, 2, 0x09, 0x65}},
    };
    for (const auto& c : cases) {
        const auto r = Ask(bus, c.address, kReadVoltage);
        // The cast makes the address print as a number; a uint8_t would be streamed as a
        // character.
        ASSERT_TRUE(r) << int(c.address);
        EXPECT_EQ(r->address, c.address);
        EXPECT_EQ(r->pdu, c.reply) << int(c.address);
        EXPECT_FALSE(r->corrupt);
    }
    // A write reaches only its meter.
    ASSERT_TRUE(Ask(bus, 2, {0x06, 0, 6, 0x01, 0x00}));
    EXPECT_EQ(bus.Find(2)->model.Register(6), 0x100);
    EXPECT_EQ(bus.Find(1)->model.Register(6), 2201);
    EXPECT_EQ(bus.Find(5)->model.Register(6), 2405);
}

TEST_F(SimBus, AbsentAddressGetsNoReply)
{
    EXPECT_FALSE(Ask(bus, 3, kReadVoltage));
    EXPECT_FALSE(Ask(bus, 247, kReadVoltage));
    EXPECT_EQ(bus.Counts().absent, 2u);
    // Total adds up what the meters themselves received, so a request to nobody shows only in the
    // bus's own counts.
    EXPECT_EQ(bus.Total().requests, 0u);
}

TEST_F(SimBus, BroadcastWriteIsAppliedAndNotAnswered)
{
    // Writes 0x5AA5 to the single register 0xA000, which is 40960.
    EXPECT_FALSE(Ask(bus, 0, {0x10, 0xA0, 0x00, 0, 1, 2, 0x5A, 0xA5}));
    for (const auto& m : bus.Meters()) {
        EXPECT_EQ(m.model.Register(40960), 0x5AA5) << int(m.address);
    }
    // A broadcast read makes no sense and changes nothing.
    EXPECT_FALSE(Ask(bus, 0, kReadVoltage));
    // The useless read is counted as a broadcast too, though neither request shows in the meters'
    // totals.
    EXPECT_EQ(bus.Counts().broadcasts, 2u);
    EXPECT_EQ(bus.Total().requests, 0u);
}

TEST_F(SimBus, WriteOfTheAddressMovesTheMeterAfterItsReply)
{
    const auto r = Ask(bus, 2, MoveTo(7));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address, 2) << "the reply comes from the old address";
    EXPECT_EQ(r->pdu, MoveTo(7));
    EXPECT_FALSE(Ask(bus, 2, kReadVoltage)) << "the old address is silent";
    const auto moved = Ask(bus, 7, kReadAddress);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->pdu, (Bytes{0x03, 2, 0, 7}));
    // firstAddress keeps the address the meter was added with, so it can still be recognised after
    // a move.
    EXPECT_EQ(bus.Find(7)->firstAddress, 2);
    const auto moves = bus.TakeMoves();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].from, 2);
    EXPECT_EQ(moves[0].to, 7);
    // The address is freed: another meter may take it.
    ASSERT_TRUE(Ask(bus, 1, MoveTo(2)));
    // 0x0899 is the 2201 of the meter that started at 1, which proves that it now answers at 2.
    EXPECT_EQ(Ask(bus, 2, kReadVoltage)->pdu, (Bytes{0x03, 2, 0x08, 0x99}));

    // A multiple write that covers register 507 moves the meter too.
    const Bytes block{0x10, 0x01, 0xFA, 0, 2, 4, 0x00, 0x24, 0, 9}; // 506 = 0x24, 507 = 9
    const auto r2 = Ask(bus, 5, block);
    ASSERT_TRUE(r2);
    // A multiple write is answered with start and count only, not with the data.
    EXPECT_EQ(r2->pdu, (Bytes{0x10, 0x01, 0xFA, 0, 2}));
    EXPECT_TRUE(bus.Find(9));
    EXPECT_FALSE(bus.Find(5));
    // The moves were 2 to 7, 1 to 2 and 5 to 9.
    EXPECT_EQ(bus.Counts().moves, 3u);
}

TEST_F(SimBus, MoveOntoAHeldOrInvalidAddressIsRefused)
{
    // Valid addresses run from 1 to 247, so 0 and 248 test both edges. The last request would also
    // write 0x24 to register 506, which shows whether a refused write is applied in part.
    const struct {
        const char* what;
        Bytes request;
    } cases[] = {
        {"held by another meter", MoveTo(5)},
        {"address 0", MoveTo(0)},
        {"address 248", MoveTo(248)},
        {"held, within a multiple write", {0x10, 0x01, 0xFA, 0, 2, 4, 0x00, 0x24, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = Ask(bus, 2, c.request);
        ASSERT_TRUE(r);
        // An exception reply is the function code with its top bit set, 0x06 to 0x86 or 0x10 to
        // 0x90, followed by the reason.
        EXPECT_EQ(r->pdu, (Bytes{static_cast<uint8_t>(c.request[0] | 0x80), sim::kIllegalDataValue}));
        ASSERT_TRUE(bus.Find(2));
        EXPECT_EQ(bus.Find(2)->model.Register(507), 2) << "nothing written";
        EXPECT_EQ(bus.Find(2)->model.Register(506), 0) << "nothing written";
    }
    // Its own address again is no move, and answered.
    EXPECT_EQ(Ask(bus, 2, MoveTo(2))->pdu, MoveTo(2));
    EXPECT_EQ(bus.Counts().moves, 0u);
    EXPECT_TRUE(bus.TakeMoves().empty());
}

TEST_F(SimBus, BroadcastAddressWriteOnlyMovesALoneMeter)
{
    EXPECT_FALSE(Ask(bus, 0, MoveTo(9)));
    EXPECT_TRUE(bus.Find(1) && bus.Find(2) && bus.Find(5)) << "several meters would share one address";
    EXPECT_FALSE(bus.Find(9));

    // With a single meter on the line no address can clash, so the same broadcast is obeyed, still
    // without a reply.
    MeterBus lone;
    lone.Add(1, Fixed(2201, 1), NoFaults());
    EXPECT_FALSE(Ask(lone, 0, MoveTo(9)));
    ASSERT_TRUE(lone.Find(9));
    EXPECT_EQ(lone.Find(9)->model.Register(507), 9);
}

TEST(SimBusFaults, EachMeterHasItsOwn)
{
    MeterBus bus;
    bus.Add(1, Fixed(1, 1), FaultPlan(1.0, 0, 1));              // drops every request
    bus.Add(2, Fixed(2, 2), FaultPlan(0, 1.0, 1));              // spoils every reply
    bus.Add(3, Fixed(3, 3), FaultPlan(0, 0, 1.0, 1), 20ms, 300ms); // every reply late
    bus.Add(4, Fixed(4, 4), NoFaults(), 20ms);
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(Ask(bus, 1, kReadVoltage));
        const auto spoiled = Ask(bus, 2, kReadVoltage);
        ASSERT_TRUE(spoiled);
        EXPECT_TRUE(spoiled->corrupt);
        const auto late = Ask(bus, 3, kReadVoltage);
        ASSERT_TRUE(late);
        EXPECT_FALSE(late->corrupt);
        // The meter's usual 20 ms plus the 300 ms for a late reply.
        EXPECT_EQ(late->wait, 320ms);
        const auto fine = Ask(bus, 4, kReadVoltage);
        ASSERT_TRUE(fine);
        EXPECT_FALSE(fine->corrupt);
        EXPECT_EQ(fine->wait, 20ms);
    }
    const auto& m = bus.Meters();
    EXPECT_EQ(m[0].faults.Counts().dropped, 10u);
    EXPECT_EQ(m[1].faults.Counts().corrupted, 10u);
    EXPECT_EQ(m[2].faults.Counts().late, 10u);
    // A late reply is still a reply and is counted under both headings. That is why the sum below
    // leaves out late: 20 replies, 10 dropped and 10 corrupted make 40.
    EXPECT_EQ(m[2].faults.Counts().replies, 10u);
    EXPECT_EQ(m[3].faults.Counts().replies, 10u);
    const auto total = bus.Total();
    EXPECT_EQ(total.requests, 40u);
    EXPECT_EQ(total.replies + total.dropped + total.corrupted, total.requests);
}

TEST(SimBusFaults, DroppedWriteStillTakesEffect)
{
    MeterBus bus;
    bus.Add(4, Fixed(4, 4), FaultPlan(1.0, 0, 1));
    // The meter acts on the request before the fault plan discards its reply, so it has moved
    // although the sender hears nothing.
    EXPECT_FALSE(Ask(bus, 4, MoveTo(8)));
    EXPECT_TRUE(bus.Find(8)) << "the reply was lost, not the request";
}

TEST(SimLateReplies, DoNotChangeWhichRequestsAreDroppedOrSpoiled)
{
    // Both plans share rates and seed, and only the second can be late. Lateness may turn an
    // intact reply into a late one, but must not shift the random sequence that decides drops and
    // spoiled replies.
    FaultPlan plain(0.2, 0.2, 11);
    FaultPlan withLate(0.2, 0.2, 0.5, 11);
    int late = 0;
    for (int i = 0; i < 500; ++i) {
        const auto a = plain.Next();
        const auto b = withLate.Next();
        late += b == sim::FaultAction::Late;
        if (a == sim::FaultAction::Reply) {
            ASSERT_TRUE(b == sim::FaultAction::Reply || b == sim::FaultAction::Late) << i;
        } else {
            ASSERT_EQ(a, b) << i;
        }
    }
    // The expected number is 160: of 500 requests 0.8 escape dropping, 0.8 of those escape
    // spoiling, and half of the rest are late.
    EXPECT_NEAR(late, 0.5 * 0.8 * 0.8 * 500, 40); // half of the intact replies
    EXPECT_EQ(withLate.Counts().late, static_cast<unsigned long>(late));
}

class SimBusFromSpecs : public testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& json) { return temp.Write(name, json); }
    TempDir temp{"sim-bus"};
    // Must stay below temp, because members are initialised in the order of their declaration.
    const std::string dir = temp.Path();
};

TEST_F(SimBusFromSpecs, BusFromSpecs)
{
    // Meters 1 and 2 take their registers from files, 3 and 5 use the moving defaults, and 4 drops
    // everything.
    std::vector<sim::MeterSpec> specs(5);
    specs[0].slave = 1;
    specs[0].profile = Write("a.json", R"({"6": 2201, "507": 1})");
    specs[1].slave = 2;
    specs[1].profile = Write("b.json", R"({"6": 2302, "507": 2})");
    specs[2].slave = 3; // moving defaults
    specs[3].slave = 4;
    specs[3].drop = 1.0;
    specs[4].slave = 5;
    tools::LineSettings odd;
    odd.parity = tools::Parity::Odd;
    MeterBus bus = sim::BuildMeterBus(specs, odd, 7u, kNow);
    ASSERT_EQ(bus.Meters().size(), 5u);
    EXPECT_EQ(Ask(bus, 1, kReadVoltage)->pdu, (Bytes{0x03, 2, 0x08, 0x99}));
    EXPECT_EQ(Ask(bus, 2, kReadVoltage)->pdu, (Bytes{0x03, 2, 0x08, 0xFE}));
    EXPECT_FALSE(Ask(bus, 4, kReadVoltage));
    // Moving meters carry their own address and the line's parity code, and
    // do not move in step.
    const MeterModel& three = bus.Find(3)->model;
    const MeterModel& five = bus.Find(5)->model;
    EXPECT_EQ(three.Register(507), 3);
    EXPECT_EQ(five.Register(507), 5);
    // 0x0240 stands for the odd parity given to the whole line, as none of these specs sets its
    // own.
    EXPECT_EQ(three.Register(550), 0x0240);
    EXPECT_NE(three.Read(6, 11), five.Read(6, 11));

    // The same seed gives the same bus.
    MeterBus again = sim::BuildMeterBus(specs, odd, 7u, kNow);
    // Registers 0 to 16 must match, so the differences between meters come from the seed and not
    // from chance.
    EXPECT_EQ(again.Find(3)->model.Read(0, 17), three.Read(0, 17));
}

TEST_F(SimBusFromSpecs, EachMeterAtItsOwnLineSettingsFollowsAWrittenCode)
{
    std::vector<sim::MeterSpec> specs(2);
    specs[0].slave = 1;
    specs[1].slave = 9;
    // Only this meter overrides the line's settings; the other one inherits the default, which has
    // no parity.
    specs[1].parity = tools::Parity::Even;
    MeterBus bus = sim::BuildMeterBus(specs, tools::LineSettings{}, 7u, kNow);
    EXPECT_EQ(bus.Find(1)->line.parity, tools::Parity::None);
    EXPECT_EQ(bus.Find(9)->line.parity, tools::Parity::Even);
    EXPECT_EQ(bus.Find(9)->model.Register(550), 0) << "no code for 8E1";

    // The reply to the write still goes out at the old settings.
    const auto reply = Ask(bus, 1, Bytes{0x06, 0x02, 0x26, 0x02, 0x40});
    ASSERT_TRUE(reply);
    // The reply carries the settings it is to be sent with. They are fixed before the meter
    // switches, so the sender can still read the answer.
    EXPECT_EQ(reply->line.parity, tools::Parity::None);
    EXPECT_EQ(bus.Find(1)->line.parity, tools::Parity::Odd);
    // A code the meter has no settings for changes the register alone.
    ASSERT_TRUE(Ask(bus, 1, Bytes{0x06, 0x02, 0x26, 0x00, 0x40}));
    EXPECT_EQ(bus.Find(1)->model.Register(550), 0x0040);
    EXPECT_EQ(bus.Find(1)->line.parity, tools::Parity::Odd);
}

// Each kind of bad bus has its exception: invalid_argument for an address given twice,
// runtime_error for a profile that cannot be read or that names a register the meter does not
// serve, here 17.
TEST_F(SimBusFromSpecs, BadBusIsRefused)
{
    std::vector<sim::MeterSpec> twice(2);
    twice[0].slave = 3;
    twice[1].slave = 3;
    EXPECT_THROW(sim::BuildMeterBus(twice, {}, 1u, kNow), std::invalid_argument);

    std::vector<sim::MeterSpec> missing(1);
    missing[0].profile = dir + "/none.json";
    EXPECT_THROW(sim::BuildMeterBus(missing, {}, 1u, kNow), std::runtime_error);

    std::vector<sim::MeterSpec> unserved(1);
    unserved[0].profile = Write("a.json", R"({"17": 1})");
    EXPECT_THROW(sim::BuildMeterBus(unserved, {}, 1u, kNow), std::runtime_error);
}

} // namespace
