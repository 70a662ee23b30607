// The simulator's state file: a moved address, written registers (the line
// code of register 550) and the energy count survive a restart; a file
// that is no state file is refused and changes nothing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "meter_bus.h"
#include "sim_state.h"
#include "support/temp_work_dir.h"

namespace {

using sim::MeterBus;
using sim::MeterModel;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Takes simulated meters through a save and a restart and checks what comes back. Requests sent
// with Ask change a MeterBus, SimStateText or SaveSimState writes its state as text, ParseSimState
// or LoadSimState reads that into SavedMeter records, and ApplySimState puts them on a newly built
// bus. Each request carries its own time, counted from this constant, so an hour of load needs no
// waiting. Unreadable text must throw std::runtime_error, state that does not fit the bus
// std::invalid_argument.
const auto kStart = MeterModel::Clock::from_time_t(1797625932);

MeterModel Moving(uint8_t slave)
{
    MeterModel::Defaults d;
    d.slave = slave;
    return MeterModel(d, kStart);
}

uint32_t Pair(const MeterModel& m, uint16_t address)
{
    // The high word is at the lower address: 0x0001 and 0x86A0 give 100000. The cast comes before
    // the shift because a uint16_t would be promoted to int, which a high word from 0x8000 up
    // would overflow.
    return static_cast<uint32_t>(m.Register(address)) << 16 | m.Register(static_cast<uint16_t>(address + 1));
}

// The result is empty when no meter on the bus answers at the address.
std::optional<sim::BusReply> Ask(MeterBus& bus, uint8_t address, const Bytes& pdu, MeterModel::Clock::time_point t)
{
    return bus.Handle(address, pdu.data(), pdu.size(), t);
}

const Bytes kReadAll{0x03, 0, 0, 0, 17};

TEST(SimState, AddressLineCodeAndEnergySurviveARestart)
{
    MeterBus before;
    before.Add(1, Moving(1), sim::FaultPlan(0, 0, 1));
    before.Add(2, MeterModel::Fixed({{6, 2302}}), sim::FaultPlan(0, 0, 2));
    // An hour of load, then commissioning: slave 1 gets line code 0x0240
    // and moves to 7.
    ASSERT_TRUE(Ask(before, 1, kReadAll, kStart + 3600s));
    // 0x0226 is register 550. This write has to come before the one to 0x01FB (507), which moves
    // the meter to 7 and ends its answers at 1.
    ASSERT_TRUE(Ask(before, 1, {0x06, 0x02, 0x26, 0x02, 0x40}, kStart + 3600s));
    ASSERT_TRUE(Ask(before, 1, {0x06, 0x01, 0xFB, 0x00, 0x07}, kStart + 3600s));
    ASSERT_EQ(before.Meters()[0].address, 7);
    const uint32_t energy = Pair(before.Meters()[0].model, 2);
    // The count must have risen before the save; otherwise a restored count could not be told from
    // that of a newly built meter.
    ASSERT_GT(energy, 123456u) << "no energy was counted";

    const std::vector<sim::SavedMeter> state = sim::ParseSimState(sim::SimStateText(before));
    ASSERT_EQ(state.size(), 2u);

    MeterBus after;
    // Built with the start-up address 1, not 7: saved records find their meter by the start-up
    // address, and the move comes from the state.
    after.Add(1, Moving(1), sim::FaultPlan(0, 0, 1));
    after.Add(2, MeterModel::Fixed({{6, 2302}}), sim::FaultPlan(0, 0, 2));
    // An empty result means that each saved record found its meter.
    EXPECT_TRUE(sim::ApplySimState(after, state, kStart + 7200s).empty());
    EXPECT_FALSE(Ask(after, 1, kReadAll, kStart + 7200s)) << "the start-up address still answers";
    const auto reply = Ask(after, 7, {0x03, 0x02, 0x26, 0, 1}, kStart + 7200s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->pdu, (Bytes{0x03, 2, 0x02, 0x40}));
    const MeterModel& m = after.Meters()[0].model;
    EXPECT_EQ(m.Register(507), 7);
    // The count goes on from the saved energy, not from the start value,
    // and the time between the runs adds nothing.
    EXPECT_EQ(Pair(m, 2), energy);
    ASSERT_TRUE(Ask(after, 7, kReadAll, kStart + 7200s + 60s));
    EXPECT_GE(Pair(m, 2), energy);
    // At about 2.2 kW a minute adds some 0.037 kWh, not quite 4 steps of 0.01 kWh. Counting the
    // hour between the runs as well would add about 220 and break the bound.
    EXPECT_LT(Pair(m, 2), energy + 10) << "more than a minute of load was added";
    EXPECT_EQ(after.Meters()[1].model.Register(6), 2302);
}

TEST(SimState, SwappedAddressesAreApplied)
{
    MeterBus bus;
    bus.Add(1, MeterModel::Fixed({}), sim::FaultPlan(0, 0, 1));
    bus.Add(2, MeterModel::Fixed({}), sim::FaultPlan(0, 0, 2));
    // Moved one at a time, slave 1 would meet slave 2 still at address 2. Only the final layout
    // counts, and that has no clash.
    const auto state = sim::ParseSimState(R"({"meters":[{"slave":1,"address":2},{"slave":2,"address":1},
        {"slave":9,"address":9}]})");
    // A record whose slave is not on the bus is no error; its number is returned and the other
    // records still apply.
    EXPECT_EQ(sim::ApplySimState(bus, state, kStart), std::vector<int>{9});
    EXPECT_EQ(bus.Meters()[0].address, 2);
    EXPECT_EQ(bus.Meters()[1].address, 1);
}

TEST(SimState, StateThatCannotBeAppliedChangesNothing)
{
    // In the first case slave 2 has no record and so stays at 2, where slave 1 wants to go. In the
    // second the move to 3 is possible, but the bad register must stop it too.
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {R"({"meters":[{"slave":1,"address":2}]})", "would both be at 2"},
        {R"({"meters":[{"slave":1,"address":3,"written":{"18":1}}]})", "register 18 is not served"},
    };
    for (const auto& c : cases) {
        MeterBus bus;
        bus.Add(1, MeterModel::Fixed({{6, 2201}}), sim::FaultPlan(0, 0, 1));
        bus.Add(2, MeterModel::Fixed({}), sim::FaultPlan(0, 0, 2));
        try {
            // A text refused by the parser would throw std::runtime_error, which the handler below
            // does not catch, so these texts must parse and fail only when applied.
            sim::ApplySimState(bus, sim::ParseSimState(c.text), kStart);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
        EXPECT_EQ(bus.Meters()[0].address, 1);
        EXPECT_EQ(bus.Meters()[0].model.Register(6), 2201);
    }
}

TEST(SimState, TextsThatAreNoStateFileAreRefused)
{
    // The numbers lie just outside their limits where it matters: 0 and 248 around 1 to 247, and
    // 70000 above the 65535 a register holds. In the last case the addresses differ, so it is the
    // repeated slave alone that is refused.
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "not valid JSON"},
        {"{\"meters\":[]} x", "not valid JSON"},
        {"[]", "expected {\"meters\":[...]}"},
        {R"({"meters":[5]})", "each meter must be an object"},
        {R"({"meters":[{"slave":0,"address":1}]})", "\"slave\" must be a whole number from 1 to 247"},
        {R"({"meters":[{"slave":1,"address":248}]})", "\"address\" must be a whole number from 1 to 247"},
        {R"({"meters":[{"slave":1,"address":1,"written":{"x":1}}]})", "written register \"x\""},
        {R"({"meters":[{"slave":1,"address":1,"written":{"550":70000}}]})", "written register \"550\""},
        {R"({"meters":[{"slave":1,"address":1,"forward_kwh":-1}]})", "\"forward_kwh\" must be a number of kWh"},
        {R"({"meters":[{"slave":1,"address":1},{"slave":1,"address":2}]})", "slave 1 is given twice"},
    };
    for (const auto& c : cases) {
        try {
            sim::ParseSimState(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

TEST(SimState, SavedFileIsReplacedWholeAndAMissingOneIsNoError)
{
    const TempDir dir("simstate");
    const std::string path = dir / "state.json";
    // Without a file the result is empty and nothing is thrown, as on a first start.
    EXPECT_FALSE(sim::LoadSimState(path));
    MeterBus bus;
    bus.Add(4, MeterModel::Fixed({}), sim::FaultPlan(0, 0, 1));
    ASSERT_TRUE(Ask(bus, 4, {0x06, 0x02, 0x26, 0x02, 0x40}, kStart));
    sim::SaveSimState(path, bus);
    const auto loaded = sim::LoadSimState(path);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].slave, 4);
    EXPECT_EQ((*loaded)[0].model.written.at(550), 0x0240);
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    // The temporary stream closes at the end of this statement, so the broken text is on disk
    // before the load. A damaged file throws, unlike a missing one.
    std::ofstream(path) << "{broken";
    EXPECT_THROW(sim::LoadSimState(path), std::runtime_error);
}

} // namespace
