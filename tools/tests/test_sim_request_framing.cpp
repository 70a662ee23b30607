// The simulator's request framing: RTU frames found by their length and CRC
// in a byte stream with noise, damaged and partial frames; MBAP requests over
// a TCP stream.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "adu_framing.h"
#include "request_framing.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = sim::RtuRequestFramer::Clock;
using namespace std::chrono_literals;

Bytes Rtu(uint8_t slave, const Bytes& pdu) { return sim::FrameRtu(slave, pdu); }

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Flips one bit in the last CRC byte. Address, function and length stay as they were, so only the
// CRC check can reject the result. The frame must not be empty.
Bytes Spoiled(Bytes frame)
{
    frame[frame.size() - 1] ^= 0x01;
    return frame;
}

const Bytes kRead = Rtu(1, {0x03, 0, 0, 0, 2});                                  // 8 bytes
const Bytes kInput = Rtu(2, {0x04, 0x01, 0xF4, 0, 7});                           // 8 bytes
const Bytes kWrite = Rtu(3, {0x06, 0x01, 0xFB, 0, 5});                           // 8 bytes
// The byte count 4 is the seventh byte, so the length is 9 + 4 = 13: one address byte, ten of PDU
// and two of CRC.
const Bytes kWriteMany = Rtu(4, {0x10, 0x01, 0xF4, 0, 2, 4, 0, 0x10, 0, 0x20}); // 13 bytes
const Bytes kBroadcast = Rtu(0, {0x06, 0xA0, 0x00, 0x5A, 0xA5});
const Bytes kReportId = Rtu(5, {0x11});                                          // 4 bytes
// Seven bytes with the CRC. With no length rule for 0x41, only silence can mark where it ends.
const Bytes kNoRule = Rtu(6, {0x41, 1, 2, 3});                                   // no length rule

// Chunks of bytes, each arriving some time after the one before; then the
// frames found, with the line silent for `silentAfter` at the end.
struct Arrival {
    Bytes bytes;
    std::chrono::milliseconds after;
};

struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    std::vector<Bytes> frames;        // found while the bytes arrive
    std::vector<Bytes> afterSilence;  // found once the line is silent
    unsigned long discarded;          // bytes thrown away in the end
};

// In each case the bytes fed equal the bytes of the frames found plus those discarded: noise of 3
// before an 8-byte read gives 11 fed, 8 framed and 3 thrown away.
TEST(SimRtuFraming, FindsGoodFramesAmongBadOnes)
{
    // In the three-part split the byte count arrives with the second chunk, and the 5 ms gaps stay
    // below the 20 ms silence. In the oversized case the count 0xFE would mean 9 + 254 = 263
    // bytes, more than the 256 an RTU frame may have, so the framer must not wait for them.
    const Case cases[] = {
        {"read", {{kRead, 0ms}}, {kRead}, {}, 0},
        {"input registers", {{kInput, 0ms}}, {kInput}, {}, 0},
        {"single write", {{kWrite, 0ms}}, {kWrite}, {}, 0},
        {"multiple write, 9 + byte count", {{kWriteMany, 0ms}}, {kWriteMany}, {}, 0},
        {"broadcast", {{kBroadcast, 0ms}}, {kBroadcast}, {}, 0},
        {"function 17, 4 bytes", {{kReportId, 0ms}}, {kReportId}, {}, 0},
        {"two frames in one read", {{Cat({kRead, kWriteMany}), 0ms}}, {kRead, kWriteMany}, {}, 0},
        {"split in three", {{Bytes(kWriteMany.begin(), kWriteMany.begin() + 3), 0ms},
                            {Bytes(kWriteMany.begin() + 3, kWriteMany.begin() + 7), 5ms},
                            {Bytes(kWriteMany.begin() + 7, kWriteMany.end()), 5ms}},
         {kWriteMany}, {}, 0},
        {"noise before a frame", {{Cat({{0xFF, 0x00, 0x37}, kRead}), 0ms}}, {kRead}, {}, 3},
        {"bad CRC, then a good frame at once", {{Cat({Spoiled(kRead), kInput}), 0ms}}, {kInput}, {}, 8},
        {"bad CRC alone", {{Spoiled(kRead), 0ms}}, {}, {}, 8},
        {"partial frame given up on silence", {{Bytes(kRead.begin(), kRead.begin() + 5), 0ms}}, {}, {}, 5},
        {"partial frame, silence, good frame",
         {{Bytes(kRead.begin(), kRead.begin() + 5), 0ms}, {kInput, 50ms}}, {kInput}, {}, 5},
        {"partial frame, good frame at once",
         {{Bytes(kRead.begin(), kRead.begin() + 5), 0ms}, {kInput, 1ms}}, {kInput}, {}, 5},
        {"byte count too large for a frame", {{Cat({{1, 0x10, 0, 0, 0, 0x7F, 0xFE}, kRead}), 0ms}}, {kRead}, {}, 7},
        {"unknown function, good frame at once", {{Cat({{7, 0x41, 9}, kRead}), 0ms}}, {kRead}, {}, 3},
        {"reserved address", {{Cat({{248}, kRead}), 0ms}}, {kRead}, {}, 1},
        {"a reply's function code", {{Cat({{1, 0x83, 2}, kRead}), 0ms}}, {kRead}, {}, 3},
        {"no length rule: ends at the silence", {{kNoRule, 0ms}}, {}, {kNoRule}, 0},
        {"no length rule, damaged", {{Spoiled(kNoRule), 0ms}}, {}, {}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new framer for each case, so the discard count starts from zero. Gaps of 1 and 5 ms
        // fall inside its 20 ms, and the 50 ms gap exceeds it.
        sim::RtuRequestFramer framer(20ms);
        // Time is passed in by hand, so the test never sleeps and its results don't depend on the
        // speed of the machine.
        auto t = Clock::time_point() + 1h;
        std::vector<Bytes> found;
        for (const auto& a : c.arrivals) {
            t += a.after;
            framer.Feed(a.bytes.data(), a.bytes.size(), t);
            // One chunk can complete several frames, so `Next` is called until it has nothing
            // more.
            while (auto f = framer.Next(t)) {
                found.push_back(*f);
            }
        }
        EXPECT_EQ(found, c.frames);
        // Has a value only while bytes are still pending; it is the moment at which the silence
        // settles them.
        const auto due = framer.SilenceDue();
        found.clear();
        if (due) {
            // A due time not later than `t` would mean that `Next(t)` had left work it could
            // already have done.
            EXPECT_GT(*due, t);
            // Asking at exactly the due time checks that the limit itself already counts as
            // silence.
            while (auto f = framer.Next(*due)) {
                found.push_back(*f);
            }
        }
        EXPECT_EQ(found, c.afterSilence);
        EXPECT_FALSE(framer.SilenceDue()) << "bytes left pending";
        // Read last, since a partial frame is added to the count only when the silence gives it
        // up.
        EXPECT_EQ(framer.Discarded(), c.discarded);
    }
}

// Six of eight bytes wait for 19 ms, one short of the limit. They must be neither returned nor
// dropped, and the last two then complete the frame.
TEST(SimRtuFraming, WaitsForTheRestBeforeTheSilence)
{
    sim::RtuRequestFramer framer(20ms);
    const auto t = Clock::time_point() + 1h;
    framer.Feed(kRead.data(), 6, t);
    EXPECT_FALSE(framer.Next(t + 19ms));
    framer.Feed(kRead.data() + 6, 2, t + 19ms);
    const auto f = framer.Next(t + 19ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, kRead);
    EXPECT_EQ(framer.Discarded(), 0u);
}

// Three kinds of answer: 0 while more bytes are needed, the full length once it is known, and
// `nullopt` for a function without a rule. Function 0x17 has its byte count at index 10, so a
// count of 2 gives 11 + 2 + 2 = 15.
TEST(SimRtuRequestLength, FromTheFunctionCode)
{
    const struct {
        Bytes head;
        std::optional<std::size_t> length;
    } cases[] = {
        {{1}, 0},
        {{1, 0x03}, 8},
        {{1, 0x06}, 8},
        {{1, 0x10, 0, 0, 0, 2}, 0}, // byte count not there yet
        {{1, 0x10, 0, 0, 0, 2, 4}, 13},
        {{1, 0x0F, 0, 0, 0, 9, 2}, 11},
        {{1, 0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2}, 15},
        {{1, 0x2B}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The cast prints the last byte as a number and not as a character.
        EXPECT_EQ(sim::RtuRequestLength(c.head.data(), c.head.size()), c.length) << int(c.head.back());
    }
}

Bytes Mbap(uint16_t tid, uint8_t unit, const Bytes& pdu) { return sim::FrameTcp(tid, unit, pdu); }

// Each request is 7 bytes of header and 5 of PDU, 24 for both. They are fed as 4, 18 and 2 bytes,
// so the cuts fall inside the first header and inside the second PDU.
TEST(SimMbapFraming, RequestsAsTheyComplete)
{
    sim::MbapRequestFramer framer;
    const Bytes a = Mbap(0x0102, 3, {0x03, 0, 0, 0, 2});
    const Bytes b = Mbap(0x0103, 4, {0x06, 0x01, 0xFB, 0, 9});
    const Bytes both = Cat({a, b});
    framer.Feed(both.data(), 4);
    EXPECT_FALSE(framer.Next());
    framer.Feed(both.data() + 4, both.size() - 4 - 2);
    auto r = framer.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->transaction, 0x0102);
    EXPECT_EQ(r->unit, 3);
    EXPECT_EQ(r->pdu, (Bytes{0x03, 0, 0, 0, 2}));
    EXPECT_FALSE(framer.Next()); // the second lacks two bytes
    framer.Feed(both.data() + both.size() - 2, 2);
    r = framer.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->unit, 4);
    EXPECT_EQ(r->pdu, (Bytes{0x06, 0x01, 0xFB, 0, 9}));
    EXPECT_FALSE(framer.Broken());
}

// Without a CRC to find the next frame by, a bad header leaves no way back into step: the framer
// stays broken, even when a good request follows.
TEST(SimMbapFraming, ImpossibleHeaderBreaksTheStream)
{
    // The length field counts the unit id and the PDU. A length of 1 leaves no PDU, and 255 would
    // make 6 + 255 = 261 bytes, over the 260 of the longest ADU. Those two cases hold only the 7
    // header bytes, so the header alone must be enough to refuse them.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 0x03, 0, 0, 0, 2}},
        {"length 1: no PDU", {0, 1, 0, 0, 0, 1, 1}},
        {"length 255: longer than an ADU", {0, 1, 0, 0, 0, 0xFF, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::MbapRequestFramer framer;
        framer.Feed(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(framer.Next());
        EXPECT_TRUE(framer.Broken());
        const Bytes good = Mbap(1, 1, {0x03, 0, 0, 0, 1});
        framer.Feed(good.data(), good.size());
        EXPECT_FALSE(framer.Next()) << "framed after a broken header";
    }
}

} // namespace
