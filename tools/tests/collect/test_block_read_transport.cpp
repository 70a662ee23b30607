// Block reads: the spans from the register map, the record equal to the one
// the plug-in's own requests give, a fresh read every round, and the fall
// back to single requests for a meter that refuses them.
#include <gtest/gtest.h>

#include "block_read_transport.h"
#include "meter_fixture.h"
#include "request_pdu.h"

namespace {

using collect_test::CountingTransport;
using collect_test::FixedMeter;
using collect_test::TestMeter;
using hostlib::BlockReadTransport;
using hostlib::Outcome;
using hostlib::RegisterSpan;
using hostlib::Reply;
using hostlib::Request;

std::vector<std::pair<int, int>> Reads(const std::vector<Request>& requests)
{
    std::vector<std::pair<int, int>> r;
    for (const auto& q : requests) {
        r.emplace_back(q.address, q.count);
    }
    return r;
}

TEST(ContiguousSpans, OfTheMeterMapAreItsFourBlocks)
{
    EXPECT_EQ(hostlib::MeterSpans(),
              (std::vector<RegisterSpan>{{0, 17}, {500, 8}, {550, 1}, {40960, 1}}));
}

TEST(ContiguousSpans, MergeTouchingAndOverlappingEntriesAndStopAtOneRead)
{
    std::vector<dds::RegisterEntry> entries;
    auto add = [&](uint16_t address, uint8_t words) {
        dds::RegisterEntry e{};
        e.address = address;
        e.words = words;
        entries.push_back(e);
    };
    add(20, 1);
    add(10, 2); // out of order
    add(11, 2); // overlaps
    add(13, 1); // touches
    add(15, 1); // a gap before it
    for (uint16_t a = 100; a < 100 + 124; a += 2) {
        add(a, 2); // 124 registers from 100
    }
    add(224, 2); // would make 126: starts a span of its own, the pair whole
    add(0, 0);   // no registers
    EXPECT_EQ(hostlib::ContiguousSpans(entries.data(), entries.size()),
              (std::vector<RegisterSpan>{{10, 4}, {15, 1}, {20, 1}, {100, 124}, {224, 2}}));
}

class BlockReads : public testing::Test {
protected:
    hostlib::Plugin plugin{PLUGIN_PATH};
};

TEST_F(BlockReads, RecordIsByteForByteTheOneOfSingleRequests)
{
    // Two rounds that straddle a second get different update times: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto singleMeter = FixedMeter(3);
        CountingTransport singleLine(singleMeter);
        TestMeter single(plugin, singleLine);

        auto blockMeter = FixedMeter(3);
        CountingTransport blockLine(blockMeter);
        BlockReadTransport block(blockLine, hostlib::MeterSpans());
        CountingTransport plugInSide(block);
        TestMeter blocked(plugin, plugInSide);

        ASSERT_EQ(single.Round(), hostlib::RoundEnd::Completed);
        block.BeginRound();
        ASSERT_EQ(blocked.Round(), hostlib::RoundEnd::Completed);
        ASSERT_EQ(single.report.records.size(), 1u);
        ASSERT_EQ(blocked.report.records.size(), 1u);

        // The plug-in saw its own 20 requests answered, in order; the line
        // carried four.
        EXPECT_EQ(Reads(plugInSide.sent), Reads(singleLine.sent));
        EXPECT_EQ(singleLine.sent.size(), dds::kRegisterCount);
        EXPECT_EQ(Reads(blockLine.sent), (std::vector<std::pair<int, int>>{{0, 17}, {500, 8}, {550, 1}, {40960, 1}}));
        if (collect_test::UpdateTime(single.report.records[0]) != collect_test::UpdateTime(blocked.report.records[0])) {
            continue;
        }
        EXPECT_EQ(blocked.report.records[0], single.report.records[0]);
        return;
    }
    FAIL() << "no two rounds within one second";
}

TEST_F(BlockReads, EveryRoundReadsAfresh)
{
    auto meter = FixedMeter(1);
    CountingTransport line(meter);
    BlockReadTransport block(line, hostlib::MeterSpans());
    TestMeter m(plugin, block);
    block.BeginRound();
    ASSERT_EQ(m.Round(), hostlib::RoundEnd::Completed);
    // The voltage changes between the rounds.
    ASSERT_EQ(meter.Execute(Request{hostlib::RequestKind::WriteSingle, 6, 1, {2345}}).outcome, Outcome::Ok);
    block.BeginRound();
    ASSERT_EQ(m.Round(), hostlib::RoundEnd::Completed);
    ASSERT_EQ(m.report.records.size(), 2u);
    const auto& r = m.report.records[1];
    const unsigned voltage = r[16] | r[17] << 8; // the record's voltage word, little-endian
    EXPECT_EQ(voltage, 2345u);
    EXPECT_EQ(line.sent.size(), 8u);
    EXPECT_EQ(block.BlockReads(), 8u);
}

// A meter that answers single requests and handles block reads its own way.
class PickyMeter : public hostlib::Transport {
public:
    enum class Block { Answer, Refuse, Ignore, AnswerOnceThenIgnore, Dead, DeadAtFirst };
    PickyMeter(Block mode) : mode_(mode), meter_(FixedMeter(2)) {}

    Reply Execute(const Request& request) override
    {
        sent.push_back(request);
        // DeadAtFirst: no answer to the first round's block read and request.
        if (mode_ == Block::Dead || (mode_ == Block::DeadAtFirst && sent.size() <= 2)) {
            return Reply{Outcome::Timeout, {}, "no reply within 500 ms"};
        }
        const bool isBlock = request.count > 2;
        // The first round's two long blocks are answered, later ones not.
        if (isBlock && mode_ == Block::AnswerOnceThenIgnore && blocksAnswered_ >= 2) {
            return Reply{Outcome::Timeout, {}, "no reply within 500 ms"};
        }
        if (isBlock && mode_ == Block::Refuse) {
            return hostlib::ExceptionReply(2);
        }
        if (isBlock && mode_ == Block::Ignore) {
            return Reply{Outcome::Timeout, {}, "no reply within 500 ms"};
        }
        blocksAnswered_ += isBlock ? 1 : 0;
        return meter_.Execute(request);
    }
    std::vector<Request> sent;

private:
    Block mode_;
    int blocksAnswered_ = 0;
    hostlib::SimulatedTransport meter_;
};

struct FallbackCase {
    const char* name;
    PickyMeter::Block mode;
    bool fallsBack;
    std::vector<hostlib::RoundEnd> ends; // of three rounds
    std::vector<std::size_t> sent = {};  // requests sent in each round, where it matters
};

class BlockFallback : public testing::TestWithParam<FallbackCase> {
protected:
    hostlib::Plugin plugin{PLUGIN_PATH};
};

TEST_P(BlockFallback, RefusedBlockReadsFallBackOnceWithNothingLost)
{
    const FallbackCase& c = GetParam();
    PickyMeter meter(c.mode);
    std::vector<std::string> notes;
    BlockReadTransport block(meter, hostlib::MeterSpans(), [&](const std::string& why) { notes.push_back(why); });
    TestMeter m(plugin, block);
    std::vector<hostlib::RoundEnd> ends;
    std::vector<std::size_t> sentPerRound;
    for (int i = 0; i < 3; ++i) {
        const std::size_t before = meter.sent.size();
        block.BeginRound();
        ends.push_back(m.Round());
        sentPerRound.push_back(meter.sent.size() - before);
    }
    EXPECT_EQ(ends, c.ends);
    if (!c.sent.empty()) {
        EXPECT_EQ(sentPerRound, c.sent);
    }
    EXPECT_EQ(block.FellBack(), c.fallsBack);
    EXPECT_EQ(notes.size(), c.fallsBack ? 1u : 0u);
    if (c.fallsBack) {
        EXPECT_NE(notes[0].find("block read 17 at 0 refused"), std::string::npos) << notes[0];
        // The first round: the refused block read, then the plug-in's own 20;
        // after it only the plug-in's own.
        EXPECT_EQ(sentPerRound, (std::vector<std::size_t>{21, 20, 20}));
        // Every round's record is the meter's: its voltage and its address.
        ASSERT_EQ(m.report.records.size(), 3u);
        for (const auto& r : m.report.records) {
            EXPECT_EQ(r[16] | r[17] << 8, 2202);
            EXPECT_EQ(r[52] | r[53] << 8, 2);
        }
    }
}

using E = hostlib::RoundEnd;
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockFallback,
    testing::Values(FallbackCase{"Answered", PickyMeter::Block::Answer, false, {E::Completed, E::Completed, E::Completed}},
                    FallbackCase{"ExceptionFallsBack", PickyMeter::Block::Refuse, true,
                                 {E::Completed, E::Completed, E::Completed}},
                    FallbackCase{"SilenceWhileSinglesAnswerFallsBack", PickyMeter::Block::Ignore, true,
                                 {E::Completed, E::Completed, E::Completed}},
                    // Once a block read was answered, a lost one is a line fault.
                    FallbackCase{"LostAfterAnsweredIsAFault", PickyMeter::Block::AnswerOnceThenIgnore, false,
                                 {E::Completed, E::Timeout, E::Timeout}},
                    // A meter that answers nothing is not taken to refuse, and
                    // after its first round costs one request a round.
                    FallbackCase{"DeadMeterKeepsBlockReads", PickyMeter::Block::Dead, false,
                                 {E::Timeout, E::Timeout, E::Timeout}, {2, 1, 1}},
                    // Once it answers the device's own request, blocks again.
                    FallbackCase{"MeterThatComesUpReadsBlocks", PickyMeter::Block::DeadAtFirst, false,
                                 {E::Timeout, E::Completed, E::Completed}, {2, 5, 4}}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

} // namespace
