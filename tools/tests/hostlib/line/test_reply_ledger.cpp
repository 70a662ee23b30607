// The reply ledger of an RTU line: which requests a slave may get while it
// may still send a late reply, and what settles that reply.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "adu_framing.h"
#include "reply_ledger.h"

namespace {

using namespace std::chrono_literals;
using hostlib::ReplyLedger;
using hostlib::Request;
using hostlib::RequestKind;

Request Read(int address, int count)
{
    Request r;
    r.address = address;
    r.count = count;
    return r;
}

// A read reply of `count` registers from `slave`.
std::vector<uint8_t> ReadReply(uint8_t slave, int count)
{
    std::vector<uint8_t> pdu{0x03, static_cast<uint8_t>(2 * count)};
    pdu.resize(2 + 2 * count, 0x11);
    return tools::FrameRtu(slave, pdu);
}

constexpr auto kHold = 30500ms; // timeout 500 ms + quarantine 30 s

TEST(ReplyLedger, AfterALostReplyOnlyRequestsWhoseReplyLooksDifferentGo)
{
    const auto t0 = ReplyLedger::Clock::now();
    ReplyLedger ledger(kHold);
    ledger.Sent(3, Read(502, 1), t0); // lost: no reply seen
    const struct {
        const char* what;
        int slave;
        Request request;
        bool sent;
    } cases[] = {
        {"the same request", 3, Read(502, 1), true},
        {"another of one register", 3, Read(507, 1), false},
        {"a read of two registers", 3, Read(0, 2), true},
        {"another slave, same shape", 4, Read(507, 1), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ledger.Refusal(c.slave, c.request, t0 + 1s).empty(), c.sent) << c.what;
    }
    EXPECT_NE(ledger.Refusal(3, Read(507, 1), t0 + 1s).find("slave 3 may still answer read 1 at 502 late"),
              std::string::npos);
    // Past the quarantine nothing is owed any more.
    EXPECT_TRUE(ledger.Refusal(3, Read(507, 1), t0 + kHold).empty());
}

TEST(ReplyLedger, TheLateReplySettlesIt)
{
    const auto t0 = ReplyLedger::Clock::now();
    ReplyLedger ledger(kHold);
    ledger.Sent(3, Read(502, 1), t0);
    // The retry of the same request is answered: one of the two replies is
    // still owed, whichever it was.
    ledger.Sent(3, Read(502, 1), t0 + 3s);
    ledger.Answered(3, Read(502, 1), t0 + 3s);
    EXPECT_EQ(ledger.Owed(3, t0 + 3s), 1u);
    EXPECT_FALSE(ledger.Refusal(3, Read(507, 1), t0 + 3s).empty());
    // A frame of another shape or another slave settles nothing.
    const auto two = ReadReply(3, 2);
    EXPECT_FALSE(ledger.Stray(two.data(), two.size(), t0 + 4s));
    const auto other = ReadReply(4, 1);
    EXPECT_FALSE(ledger.Stray(other.data(), other.size(), t0 + 4s));
    EXPECT_EQ(ledger.Owed(3, t0 + 4s), 1u);
    // The late reply comes between requests: the slave is free at once.
    const auto late = ReadReply(3, 1);
    EXPECT_TRUE(ledger.Stray(late.data(), late.size(), t0 + 5s));
    EXPECT_TRUE(ledger.Refusal(3, Read(507, 1), t0 + 5s).empty());
    // One more is a frame nobody owed: a second device, or later than the bound.
    EXPECT_FALSE(ledger.Stray(late.data(), late.size(), t0 + 5s));
}

TEST(ReplyLedger, AnExceptionReplySettlesARequestOfItsFunction)
{
    const auto t0 = ReplyLedger::Clock::now();
    ReplyLedger ledger(kHold);
    ledger.Sent(1, Read(0, 2), t0);
    const auto exception = tools::FrameRtu(1, {0x83, 0x02});
    EXPECT_TRUE(ledger.Stray(exception.data(), exception.size(), t0 + 1s));
    EXPECT_EQ(ledger.Owed(1, t0 + 1s), 0u);
}

} // namespace
