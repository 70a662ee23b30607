// Retries of single requests: what is sent again, how often, and what the
// round driver then sees.
#include <gtest/gtest.h>

#include "retrying_transport.h"
#include "scripted_transport.h"

namespace {

using hostlib::Outcome;
using hostlib::Request;
using hostlib::RequestKind;

// Each table row scripts the answers of an inner transport, sends one request through a
// RetryingTransport and compares the final outcome, the number of sends and the counters. A
// separate test changes the retry limit between two requests on the same transport.
struct RetryCase {
    const char* name;
    RequestKind kind;
    int retries;
    std::vector<Outcome> script; // the inner transport's answers, then Ok
    Outcome final;
    std::size_t sends;
};

class RetryTable : public testing::TestWithParam<RetryCase> {};

TEST_P(RetryTable, SendsAgainOnlyWhatIsWorthIt)
{
    const RetryCase& c = GetParam();
    collect_test::ScriptedTransport inner;
    inner.script.assign(c.script.begin(), c.script.end());
    hostlib::RetryingTransport t(inner, c.retries);
    // A write carries two words to agree with its count of 2; a read carries none.
    Request r{c.kind, 7, 2, c.kind == RequestKind::Read ? std::vector<uint16_t>{} : std::vector<uint16_t>{1, 2}};
    r.slave = 3;
    const hostlib::Reply reply = t.Execute(r);
    EXPECT_EQ(reply.outcome, c.final);
    ASSERT_EQ(inner.sent.size(), c.sends);
    // A repeat must be the same request, with its slave, address and count unchanged.
    for (const auto& s : inner.sent) {
        EXPECT_EQ(s.address, 7);
        EXPECT_EQ(s.count, 2);
        EXPECT_EQ(s.slave, 3);
    }
    EXPECT_EQ(t.Counts().retries, c.sends - 1);
    if (c.final == Outcome::Ok) {
        EXPECT_EQ(reply.words, (std::vector<uint16_t>{7, 8}));
        // A recovery is counted once per request, not per retry: Timeout, BadFrame, Ok makes 3
        // sends, 2 retries and 1 recovery.
        EXPECT_EQ(t.Counts().recovered, c.sends > 1 ? 1u : 0u);
    } else if (c.sends > 1) {
        // The number of sends is looked for in the detail only when a request was repeated and
        // still failed.
        EXPECT_NE(reply.detail.find("(sent " + std::to_string(c.sends) + " times)"), std::string::npos)
            << reply.detail;
    }
}

constexpr auto Read = RequestKind::Read;
constexpr auto Ok = Outcome::Ok;
constexpr auto Timeout = Outcome::Timeout;
constexpr auto Bad = Outcome::BadFrame;
constexpr auto Exception = Outcome::Exception;
constexpr auto Failed = Outcome::Failed;

// The limit counts extra sends, so 2 allows 3 in all, and a negative limit acts as 0. Only Timeout
// and BadFrame on a read lead to a repeat, and the last failure is the one returned. An exception
// is already the device's answer, and a timed-out write may have been carried out, so both go out
// once.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryTable,
    testing::Values(RetryCase{"AnsweredAtOnce", Read, 1, {}, Ok, 1},
                    RetryCase{"TimeoutThenAnswer", Read, 1, {Timeout}, Ok, 2},
                    RetryCase{"BadFrameThenAnswer", Read, 1, {Bad}, Ok, 2},
                    RetryCase{"TwoTimeoutsOneRetry", Read, 1, {Timeout, Timeout}, Timeout, 2},
                    RetryCase{"TwoTimeoutsTwoRetries", Read, 2, {Timeout, Bad}, Ok, 3},
                    RetryCase{"NoRetries", Read, 0, {Timeout}, Timeout, 1},
                    RetryCase{"NegativeIsNone", Read, -3, {Bad}, Bad, 1},
                    RetryCase{"LastFailureCounts", Read, 2, {Timeout, Timeout, Bad}, Bad, 3},
                    RetryCase{"ExceptionIsAnAnswer", Read, 2, {Exception}, Exception, 1},
                    RetryCase{"LostConnectionAbandons", Read, 2, {Failed}, Failed, 1},
                    RetryCase{"WriteSentOnce", RequestKind::WriteMultiple, 2, {Timeout}, Timeout, 1}),
    [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST(RetryingTransport, RetriesCanChangeBetweenRequests)
{
    collect_test::ScriptedTransport inner;
    hostlib::RetryingTransport t(inner, 2);
    t.SetRetries(0);
    // The first request uses up one Timeout under limit 0. The second takes the other, is repeated
    // and gets Ok, which makes 1 + 2 = 3 sends.
    inner.script = {Timeout, Timeout};
    EXPECT_EQ(t.Execute(Request{Read, 0, 1, {}}).outcome, Timeout);
    EXPECT_EQ(inner.sent.size(), 1u);
    t.SetRetries(2);
    EXPECT_EQ(t.Execute(Request{Read, 0, 1, {}}).outcome, Ok);
    EXPECT_EQ(inner.sent.size(), 3u);
    // Counts Execute calls, not the 3 sends.
    EXPECT_EQ(t.Counts().requests, 2u);
}

} // namespace
