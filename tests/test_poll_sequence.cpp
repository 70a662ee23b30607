// The poll round driven through the recording host, the write
// acknowledgements, and the steps the state machine ignores.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "register_codec.h"
#include "support/capture_stdout.h"
#include "support/test_device.h"

namespace {

using Record = std::array<unsigned char, 65>;

// Counts the round completions and sees what Reset finds, marking both in the
// sink's call list so that their order with the requests shows.
class PollDevice : public TestDevice {
public:
    int roundsDone = 0;
    int tabAtRoundDone = -1;
    Record recordAtRoundDone{};
    std::vector<int> writeResultAtReset;

    void RoundDone() override
    {
        ++roundsDone;
        tabAtRoundDone = tab_;
        std::memcpy(recordAtRoundDone.data(), RecordBytes(), recordAtRoundDone.size());
        sink.calls.push_back(HostCall{"RoundDone", Json::Value(Json::objectValue)});
    }
    void Reset() override
    {
        writeResultAtReset.push_back(writeResult_);
        TestDevice::Reset();
    }

    Record Bytes() const
    {
        Record r;
        std::memcpy(r.data(), RecordBytes(), r.size());
        return r;
    }
    void Fill(unsigned char b) { std::memset(RecordBytes(), b, 65); }
};

struct Step {
    int tab;
    int offset;        // where the reply lands in the record
    int words;         // how many reply words it takes
    int nextAddress;   // the request issued for the next step
    int nextCount;
};

// The round as the meter is read: step, field offset and the following
// request. The last step issues none.
const Step kRound[] = {
    {11, 4, 2, 2, 2},     {12, 8, 2, 4, 2},     {13, 12, 2, 6, 1},    {14, 16, 1, 7, 2},
    {15, 18, 2, 9, 2},    {16, 22, 2, 11, 1},   {17, 26, 1, 12, 1},   {18, 28, 1, 13, 2},
    {19, 30, 2, 15, 2},   {20, 34, 2, 500, 1},  {21, 38, 1, 501, 1},  {22, 40, 1, 502, 1},
    {23, 42, 1, 503, 1},  {24, 44, 1, 504, 1},  {25, 46, 1, 505, 1},  {26, 48, 1, 506, 1},
    {27, 50, 1, 507, 1},  {28, 52, 1, 550, 1},  {29, 54, 1, 40960, 1}, {30, 56, 1, -1, -1},
};

// Distinct reply words per step; a third word that must never be stored.
uint16_t ReplyWord(int tab, int w) { return static_cast<uint16_t>(0x1000 * (w + 1) + tab); }

void LoadReply(PollDevice& d, int tab)
{
    for (int w = 0; w < 3; ++w) {
        d.rxRegisters_[w] = ReplyWord(tab, w);
    }
}

void ExpectRead(const HostCall& call, int address, int count, const std::string& where)
{
    EXPECT_EQ(call.op, "ReadRegisters") << where;
    EXPECT_EQ(call.args["address"].asInt(), address) << where;
    EXPECT_EQ(call.args["count"].asInt(), count) << where;
}

TEST(PollSequence, FullRoundRequestsStoresAndCompletesOnce)
{
    PollDevice d;
    d.Fill(0xC3); // data id and update time must come through untouched
    Record expected = d.Bytes();
    // The step a request's reply will find, as it stands when the request goes out.
    std::vector<int> tabAtRequest;
    d.sink.onCall = [&](const HostCall& call) {
        if (call.op == "ReadRegisters") {
            tabAtRequest.push_back(d.tab_);
        }
    };

    EXPECT_EQ(d.RefreshStatus(), 1);
    EXPECT_EQ(d.tab_, 11);
    ASSERT_EQ(d.sink.calls.size(), 2u);
    EXPECT_EQ(d.sink.calls[0].op, "RefreshStatus");
    ExpectRead(d.sink.calls[1], 0, 2, "first request");

    for (const Step& s : kRound) {
        const std::string where = "step " + std::to_string(s.tab);
        ASSERT_EQ(d.tab_, s.tab) << where;
        d.sink.Clear();
        LoadReply(d, s.tab);
        const bool last = s.nextAddress < 0;

        EXPECT_EQ(d.process_payload(0, 0), last ? 0 : 1) << where;

        for (int w = 0; w < s.words; ++w) {
            dds::StoreWord(expected.data(), static_cast<std::size_t>(s.offset + 2 * w),
                           ReplyWord(s.tab, w));
        }
        EXPECT_EQ(d.Bytes(), expected) << where;
        ASSERT_EQ(d.sink.calls.size(), 1u) << where;
        if (last) {
            EXPECT_EQ(d.sink.calls[0].op, "RoundDone") << where;
            EXPECT_EQ(d.tab_, 30) << where;
        } else {
            ExpectRead(d.sink.calls[0], s.nextAddress, s.nextCount, where);
            EXPECT_EQ(d.tab_, s.tab + 1) << where;
        }
    }
    EXPECT_EQ(d.roundsDone, 1);
    EXPECT_EQ(d.tabAtRoundDone, 30);
    std::vector<int> steps;
    for (int tab = 11; tab <= 30; ++tab) {
        steps.push_back(tab);
    }
    EXPECT_EQ(tabAtRequest, steps);
    EXPECT_EQ(d.recordAtRoundDone, expected); // the last field is stored first
    EXPECT_EQ(expected[0], 0xC3);
    EXPECT_EQ(expected[58], 0xC3);
    EXPECT_EQ(expected[64], 0xC3);
}

TEST(PollSequence, RoundEndsInOnePublicationOfTheRepliedRecord)
{
    // The device's own round completion, seen through the recording host.
    TestDevice d;
    d.RefreshStatus();
    int last = -1;
    CaptureStdout([&] {
        for (const Step& s : kRound) {
            ASSERT_EQ(d.tab_, s.tab);
            for (int w = 0; w < 2; ++w) {
                d.rxRegisters_[w] = ReplyWord(s.tab, w);
            }
            last = d.process_payload(0, 0);
        }
    });
    EXPECT_EQ(last, 0);
    EXPECT_EQ(d.sink.Of("ReadRegisters").size(), 20u);
    const std::vector<HostCall> sent = d.sink.Of("SendSP");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args["dataId"].asInt(), 5156);
    EXPECT_EQ(sent[0].args["length"].asUInt(), 65u);
    const std::string hex = sent[0].args["data"].asString();
    ASSERT_EQ(hex.size(), 130u);
    for (const Step& s : kRound) {
        for (int w = 0; w < s.words; ++w) {
            const uint16_t word = ReplyWord(s.tab, w);
            const unsigned char bytes[2] = {static_cast<unsigned char>(word & 0xFF),
                                            static_cast<unsigned char>(word >> 8)};
            EXPECT_EQ(hex.substr(static_cast<std::size_t>(2 * (s.offset + 2 * w)), 4),
                      ToHex(bytes, 2))
                << "step " << s.tab;
        }
    }
    // Nothing is requested once the round is done.
    bool afterPublication = false;
    for (const HostCall& c : d.sink.calls) {
        afterPublication = afterPublication || c.op == "SendSP";
        EXPECT_FALSE(afterPublication && c.op == "ReadRegisters");
    }
    EXPECT_TRUE(d.dataReady_);
    EXPECT_EQ(d.jsonData_["电压"], Json::Value(static_cast<double>(ReplyWord(14, 0) / 10.0f)));
}

TEST(PollSequence, RepliesAreStoredAsReceived)
{
    // A pair keeps its words in register order; a single word little-endian.
    PollDevice d;
    d.RefreshStatus();
    d.rxRegisters_[0] = 0x0001;
    d.rxRegisters_[1] = 0x86A0;
    d.process_payload(0, 0);
    d.tab_ = 14;
    d.rxRegisters_[0] = 2200;
    d.process_payload(0, 0);
    const unsigned char* r = d.RecordBytes();
    const unsigned char pair[] = {0x01, 0x00, 0xA0, 0x86};
    EXPECT_EQ(std::memcmp(r + 4, pair, 4), 0);
    EXPECT_EQ(dds::LoadWord(r, 16), 2200);
    ExpectRead(d.sink.calls.back(), 7, 2, "after step 14");
}

TEST(PollSequence, AbandonedRoundKeepsNewAndOldFieldsAndPublishesNothing)
{
    PollDevice d;
    d.Fill(0x5A);
    d.RefreshStatus();
    for (int tab = 11; tab <= 20; ++tab) {
        for (int w = 0; w < 3; ++w) {
            d.rxRegisters_[w] = 0xA1A1;
        }
        ASSERT_EQ(d.process_payload(0, 0), 1);
    }
    // The reply to step 21 never comes; the next round starts over.
    EXPECT_EQ(d.tab_, 21);
    const Record r = d.Bytes();
    for (std::size_t i = 4; i < 38; ++i) {
        EXPECT_EQ(r[i], 0xA1) << "energy to power fields are new, byte " << i;
    }
    for (std::size_t i = 38; i < 65; ++i) {
        EXPECT_EQ(r[i], 0x5A) << "clock fields and later are old, byte " << i;
    }
    EXPECT_EQ(d.roundsDone, 0);
    EXPECT_TRUE(d.sink.Of("SendSP").empty());
    EXPECT_TRUE(d.sink.Of("SaveDeviceHistory").empty());

    d.sink.Clear();
    EXPECT_EQ(d.RefreshStatus(), 1);
    EXPECT_EQ(d.tab_, 11);
    ASSERT_EQ(d.sink.calls.size(), 2u);
    ExpectRead(d.sink.calls[1], 0, 2, "restart");
}

struct AckCase {
    const char* name;
    int tab;
    int writeValue;
    uint16_t first;
    uint16_t second;
    int writeResult;
};

TEST(PollSequence, WriteAcknowledgementsJudgeTheEcho)
{
    const AckCase cases[] = {
        {"single echo matches", 206, 1, 1, 0, 1},
        {"single echo differs", 206, 1, 2, 1, 3},
        {"single echo read unsigned", 206, 65535, 0xFFFF, 0, 1},
        {"single with no write pending", 206, -1, 0xFFFF, 0, 3},
        {"single ignores second word", 206, 7, 7, 99, 1},
        {"multiple matches", 210, 3, 16, 3, 1},
        {"multiple count differs", 210, 3, 16, 2, 3},
        {"multiple function differs", 210, 3, 15, 3, 3},
        {"multiple words swapped", 210, 16, 3, 16, 3},
        {"multiple single value", 210, 1, 16, 1, 1},
    };
    for (const AckCase& c : cases) {
        PollDevice d;
        d.Fill(0x33);
        const Record before = d.Bytes();
        d.tab_ = c.tab;
        d.writeValue_ = c.writeValue;
        d.writeResult_ = -1;
        d.rxRegisters_[0] = c.first;
        d.rxRegisters_[1] = c.second;

        EXPECT_EQ(d.process_payload(0, 0), 0) << c.name;
        EXPECT_EQ(d.writeResult_, c.writeResult) << c.name;
        EXPECT_EQ(d.writeValue_, c.writeValue) << c.name;
        EXPECT_EQ(d.tab_, c.tab) << c.name;
        EXPECT_EQ(d.Bytes(), before) << c.name;
        EXPECT_EQ(d.sink.Ops(), std::vector<std::string>{"Reset"}) << c.name;
        // The outcome is stored before Reset runs.
        EXPECT_EQ(d.writeResultAtReset, std::vector<int>{c.writeResult}) << c.name;
    }
}

TEST(PollSequence, UnknownStepsAreIgnored)
{
    const int tabs[] = {0, 10, 31, 205, 207, 209, 211, 310, 320, 801, -1};
    for (int tab : tabs) {
        PollDevice d;
        d.Fill(0x77);
        const Record before = d.Bytes();
        d.tab_ = tab;
        d.writeResult_ = 5;
        d.writeValue_ = 6;
        d.rxRegisters_[0] = 16;
        d.rxRegisters_[1] = 6;

        EXPECT_EQ(d.process_payload(tab, 2), 1) << tab;
        EXPECT_EQ(d.tab_, tab);
        EXPECT_EQ(d.writeResult_, 5) << tab;
        EXPECT_EQ(d.writeValue_, 6) << tab;
        EXPECT_EQ(d.Bytes(), before) << tab;
        EXPECT_TRUE(d.sink.calls.empty()) << tab;
        EXPECT_EQ(d.roundsDone, 0) << tab;
    }
}

TEST(PollSequence, ArgumentsDoNotSteerTheStep)
{
    // Only the member tab_ decides: a reply delivered with another tab value
    // or length is taken for the step the device waits on.
    PollDevice d;
    d.RefreshStatus();
    d.rxRegisters_[0] = 0x0102;
    d.rxRegisters_[1] = 0x0304;
    EXPECT_EQ(d.process_payload(206, 0), 1);
    EXPECT_EQ(d.tab_, 12);
    EXPECT_EQ(d.writeResult_, -1);
    EXPECT_EQ(dds::LoadWord(d.RecordBytes(), 4), 0x0102);
}

} // namespace
