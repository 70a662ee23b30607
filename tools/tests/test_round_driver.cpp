// The probe's host loop against a small two-request device and a scripted
// transport: one request outstanding at a time, faults abandon the round,
// polling resumes, and the counts add up.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <sstream>

#include "round_driver.h"
#include "device_sink.h"
#include "json_text.h" // Hex
#include "round_output.h"
#include "sp_modbus.h"

namespace {

using hostlib::Outcome;
using hostlib::Reply;
using hostlib::Request;

// Reads (0, 2) then (10, 1), and publishes the three words it got.
class TwoStepDevice : public SPModbus {
public:
    // Starts a round. tab_ records which reply is awaited, so it is set before the read goes out,
    // and process_payload picks its branch by it.
    int RefreshStatus() override
    {
        // The qualified name runs the base version directly; a plain call would come back to this
        // override and recurse.
        SMDSPDevice::RefreshStatus();
        tab_ = 1;
        modbus_read_registers(0, 2);
        return 1;
    }
    // Called once per good reply. It returns 1 while another request is outstanding and 0 once the
    // record is published and saved, which ends the round.
    int process_payload(tab_type, unsigned int length) override
    {
        lengths.push_back(length);
        if (tab_ == 1) {
            // Both words are copied out before the next read, because the second reply also
            // arrives in rxRegisters_[0].
            words[0] = rxRegisters_[0];
            words[1] = rxRegisters_[1];
            tab_ = 2;
            modbus_read_registers(10, 1);
            return 1;
        }
        if (tab_ == 2) {
            words[2] = rxRegisters_[0];
            // The words go out as they lie in memory, 6 bytes in host byte order, so the bytes the
            // test expects hold on a little-endian machine.
            SendSP(5156, reinterpret_cast<const unsigned char*>(words), sizeof words, false);
            SaveDeviceHistory(reinterpret_cast<const unsigned char*>(words), sizeof words);
            return 0;
        }
        return 1;
    }
    // A running total over all rounds, so tests compare it with an earlier reading.
    int on_error() override { return ++errors; }

    unsigned short words[3] = {};
    // Payload lengths in registers, not bytes. They are never cleared, so a whole-vector
    // comparison only fits a device that has run one round.
    std::vector<unsigned int> lengths;
    int errors = 0;
};

class ScriptedTransport : public hostlib::Transport {
public:
    // Logs every request, then hands out the scripted replies in order. With the script used up
    // each request succeeds, so tests about counting need no script.
    Reply Execute(const Request& request) override
    {
        sent.push_back(request);
        if (script.empty()) {
            // As many words as were asked for, each 7: two for the read at 0, one for the read at
            // 10.
            return Reply{Outcome::Ok, std::vector<uint16_t>(static_cast<std::size_t>(request.count), 7), {}};
        }
        Reply r = script.front();
        script.pop_front();
        return r;
    }
    std::deque<Reply> script;
    std::vector<Request> sent;
};

class ProberLoop : public testing::Test {
protected:
    // The sink's callback answers whether the record was stored. With storing false the && stops
    // early: nothing is counted and the answer is false. Otherwise the comma expression counts the
    // record and yields true.
    ProberLoop()
        : sink([this](unsigned int, const unsigned char*, unsigned int) { return storing && (++stored, true); })
    {
        device.SetHostSink(&sink);
    }

    TwoStepDevice device;
    int stored = 0;
    bool storing = true; // false: the history refuses every record
    hostlib::DeviceSink sink;
    ScriptedTransport transport;
    std::ostringstream table;
    // An atomic cannot be copied, so the driver watches this very flag and a test may set it after
    // construction.
    std::atomic<bool> stop{false};
    hostlib::RoundOutput output{table};
    // Declared last because it is built from the members above; they exist before it and outlive
    // it.
    hostlib::RoundDriver prober{device, sink, transport, output, stop};
};

TEST_F(ProberLoop, RoundSendsEachRequestAfterTheLastReply)
{
    transport.script = {Reply{Outcome::Ok, {0x0001, 0x86A0}, {}}, Reply{Outcome::Ok, {0x0102}, {}}};
    EXPECT_EQ(prober.RunRound(1), hostlib::RoundEnd::Completed);
    ASSERT_EQ(transport.sent.size(), 2u);
    EXPECT_EQ(transport.sent[0].address, 0);
    EXPECT_EQ(transport.sent[0].count, 2);
    EXPECT_EQ(transport.sent[1].address, 10);
    // One entry per reply, equal to the count each read asked for.
    EXPECT_EQ(device.lengths, (std::vector<unsigned int>{2, 1}));
    ASSERT_EQ(sink.Published().size(), 1u);
    // Words 0001, 86A0 and 0102 with the low byte first: 01 00, a0 86, 02 01.
    EXPECT_EQ(hostlib::Hex(sink.Published()[0]), "0100a0860201");
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(prober.Counts().completed, 1u);
    EXPECT_NE(table.str().find("round 1"), std::string::npos);
}

TEST_F(ProberLoop, FaultAbandonsTheRoundAndPollingResumes)
{
    // Expected growth of the two counters per outcome: only a timeout counts as a timeout, the
    // other three count as errors.
    const struct {
        Outcome outcome;
        unsigned long timeouts;
        unsigned long errors;
    } cases[] = {
        {Outcome::Timeout, 1, 0},
        {Outcome::BadFrame, 0, 1},
        {Outcome::Exception, 0, 1},
        {Outcome::Failed, 0, 1},
    };
    unsigned long round = 0;
    for (const auto& c : cases) {
        // A copy, not a reference, so the differences below compare old counts with new ones.
        const auto before = prober.Counts();
        const int errorsBefore = device.errors;
        const int storedBefore = stored;
        transport.sent.clear();
        // The fault hits the second request, when the device already holds half of its record.
        transport.script = {Reply{Outcome::Ok, {1, 2}, {}}, Reply{c.outcome, {}, "injected"}};
        EXPECT_NE(prober.RunRound(++round), hostlib::RoundEnd::Completed);
        EXPECT_EQ(device.errors, errorsBefore + 1);
        // From the second case on, the round before this one did publish, so this also proves that
        // a new round drops the earlier record.
        EXPECT_TRUE(sink.Published().empty());
        EXPECT_EQ(stored, storedBefore);
        // The failed request is not sent again within the round.
        EXPECT_EQ(transport.sent.size(), 2u);
        EXPECT_EQ(prober.Counts().timeouts - before.timeouts, c.timeouts);
        EXPECT_EQ(prober.Counts().errors - before.errors, c.errors);

        // The next round starts over from the first request and completes.
        transport.sent.clear();
        // The script is empty by now, so the transport's default replies carry this round.
        EXPECT_EQ(prober.RunRound(++round), hostlib::RoundEnd::Completed);
        ASSERT_FALSE(transport.sent.empty());
        EXPECT_EQ(transport.sent[0].address, 0);
        EXPECT_EQ(stored, storedBefore + 1);
    }
    const auto& c = prober.Counts();
    // Four cases of two rounds each make 8 attempts: 4 completed, 1 timeout, 3 errors.
    EXPECT_EQ(c.attempted, round);
    EXPECT_EQ(c.attempted, c.completed + c.timeouts + c.errors);
}

TEST_F(ProberLoop, RoundWithoutPublicationIsNotCompleted)
{
    // A device that starts a round without sending a request, so no reply can ever lead to a
    // record.
    class Silent : public TwoStepDevice {
    public:
        int RefreshStatus() override { return 1; }
    } silent;
    silent.SetHostSink(&sink);
    hostlib::RoundDriver p{silent, sink, transport, output, stop};
    EXPECT_EQ(p.RunRound(1), hostlib::RoundEnd::Error);
    EXPECT_EQ(p.Counts().errors, 1u);
    EXPECT_TRUE(transport.sent.empty());
}

TEST_F(ProberLoop, StopEndsWithoutCountingTheRound)
{
    stop = true;
    prober.RunRounds(0, 0.0);
    EXPECT_EQ(prober.Counts().attempted, 0u);
}

TEST_F(ProberLoop, RoundsRunTheRequestedNumber)
{
    prober.RunRounds(4, 0.0);
    EXPECT_EQ(prober.Counts().attempted, 4u);
    EXPECT_EQ(prober.Counts().completed, 4u);
    EXPECT_EQ(stored, 4);
}

TEST_F(ProberLoop, StoreThatFailsIsCountedAndStopsTheRounds)
{
    // Two rounds are stored, then the third is refused. Counts run on across calls, so 2 + 1 of
    // the 5 requested gives 3 attempts.
    prober.RunRounds(2, 0.0);
    storing = false;
    prober.RunRounds(5, 0.0);
    const auto& c = prober.Counts();
    // The round was completed and published, but its record is lost: the
    // rounds stop there.
    EXPECT_EQ(c.attempted, 3u);
    EXPECT_EQ(c.completed, 3u);
    EXPECT_EQ(c.notStored, 1u);
    EXPECT_EQ(stored, 2);
}

TEST_F(ProberLoop, StoreFailureCanBeOnlyCounted)
{
    storing = false;
    prober.StopOnStoreFailure(false);
    prober.RunRounds(3, 0.0);
    EXPECT_EQ(prober.Counts().attempted, 3u);
    EXPECT_EQ(prober.Counts().notStored, 3u);
}

TEST_F(ProberLoop, RequestCutShortByTheStopIsNoFault)
{
    // Raises the stop flag while a request is under way and then reports a failure, as an
    // interrupted transport would.
    class Stopping : public ScriptedTransport {
    public:
        explicit Stopping(std::atomic<bool>& stop) : stop_(stop) {}
        Reply Execute(const Request& r) override
        {
            stop_ = true;
            sent.push_back(r);
            return Reply{Outcome::Failed, {}, "interrupted"};
        }
        std::atomic<bool>& stop_;
    } stopping(stop);
    hostlib::RoundDriver p{device, sink, stopping, output, stop};
    EXPECT_EQ(p.RunRound(1), hostlib::RoundEnd::Interrupted);
    EXPECT_EQ(p.Counts().attempted, 0u);
    // The device is not told of an error either, since the failure came from the stop.
    EXPECT_EQ(device.errors, 0);
}

TEST(RoundOutputJson, OneObjectPerRound)
{
    Json::Value values;
    values["电压"] = 220.5;
    Json::Value events(Json::arrayValue);
    Json::Value e;
    e["op"] = "CheckAOReport";
    events.append(e);
    EXPECT_EQ(hostlib::RoundOutput::JsonLine(3, {0x01, 0xAB}, values, events, false),
              "{\"round\":3,\"record\":\"01ab\",\"values\":{\"电压\":220.5},\"events\":[{\"op\":\"CheckAOReport\"}]}");
    EXPECT_EQ(hostlib::RoundOutput::JsonLine(0, {}, Json::Value(), Json::Value(Json::arrayValue), true),
              "{\"round\":0,\"restored\":true,\"record\":\"\",\"values\":null,\"events\":[]}");
}

} // namespace

namespace {

TEST(RoundOutputJson, TextsThatAreNotUtf8AreMadeValid)
{
    Json::Value values;
    // The literal is split because a hex escape takes every hex digit that follows, and "b" would
    // become part of it.
    values["name\xff"] = "a\xc0\xaf" "b";
    Json::Value events(Json::arrayValue);
    Json::Value e;
    e["alarmId"] = "id\xed\xa0\x80";
    events.append(e);
    // Every offending byte gets its own U+FFFD, in member names as well as values: one for ff, two
    // for c0 af, three for the encoded surrogate ed a0 80.
    EXPECT_EQ(hostlib::RoundOutput::JsonLine(1, {}, values, events, false),
              "{\"round\":1,\"record\":\"\",\"values\":{\"name\xef\xbf\xbd\":\"a\xef\xbf\xbd\xef\xbf\xbd"
              "b\"},\"events\":[{\"alarmId\":\"id\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}]}");
}

TEST(RoundOutputJson, WriteThatFailsThrows)
{
    // Opening /dev/full succeeds and writing to it fails for lack of space. stdio may buffer the
    // text, so the failure has to be brought out within Round itself.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::ostringstream table;
    hostlib::RoundOutput output(table, full);
    EXPECT_THROW(output.Round(1, {1}, Json::Value(), Json::Value(Json::arrayValue)), hostlib::OutputError);
    std::fclose(full);
}

} // namespace
