// The probe's requests and the replies it accepts, as the device must see them.
#include <gtest/gtest.h>

#include "request_pdu.h"

namespace {

using hostlib::Outcome;
using hostlib::Request;
using hostlib::RequestKind;
using Bytes = std::vector<uint8_t>;

// Each expected PDU is the function code followed by 16-bit fields, high byte first: 507 is 0x01FB
// and goes out as 0x01, 0xFB.
TEST(RequestPdu, Encoding)
{
    // 40960 is 0xA000, above the signed 16-bit maximum of 32767, so the address has to be treated
    // as unsigned.
    EXPECT_EQ(hostlib::EncodeRequestPdu({RequestKind::Read, 40960, 1, {}}), (Bytes{0x03, 0xA0, 0x00, 0, 1}));
    EXPECT_EQ(hostlib::EncodeRequestPdu({RequestKind::WriteSingle, 507, 1, {2}}), (Bytes{0x06, 0x01, 0xFB, 0, 2}));
    // The 4 after the register count is the number of data bytes, two per register, so 0x10
    // travels as 0, 0x10.
    EXPECT_EQ(hostlib::EncodeRequestPdu({RequestKind::WriteMultiple, 500, 2, {0x10, 0x20}}),
              (Bytes{0x10, 0x01, 0xF4, 0, 2, 4, 0, 0x10, 0, 0x20}));
}

TEST(RequestPdu, OutOfRangeRequestsAreNotEncoded)
{
    // The address and count are also checked together: 65535 with a count of 2 fits field by field
    // but would end at register 65536. A single write without a value has nothing to send.
    const Request bad[] = {
        {RequestKind::Read, -1, 1, {}},
        {RequestKind::Read, 65536, 1, {}},
        {RequestKind::Read, 0, 0, {}},
        {RequestKind::Read, 0, 126, {}},
        {RequestKind::Read, 65535, 2, {}},
        {RequestKind::WriteSingle, 0, 1, {}},
        {RequestKind::WriteMultiple, 0, 3, {1, 2}},  // count and values disagree
        {RequestKind::WriteMultiple, 0, 0, {}},
    };
    for (const auto& r : bad) {
        // A refusal is a result that tests false, not an empty PDU.
        EXPECT_FALSE(hostlib::EncodeRequestPdu(r)) << hostlib::Describe(r);
    }
}

// Built by a function: brace-initialising the nested aggregate in the case
// table trips a false -Wmaybe-uninitialized in GCC 12's optimiser.
Request Req(RequestKind kind, int address, int count, std::vector<uint16_t> values = {})
{
    Request r;
    r.kind = kind;
    r.address = address;
    r.count = count;
    r.values = std::move(values);
    return r;
}

TEST(RequestPdu, RepliesAsTheDeviceExpects)
{
    struct Case {
        const char* what;
        Request request;
        Bytes reply;
        Outcome outcome;
        std::vector<uint16_t> words;
    };
    // Replies start at the function code, with no slave address or checksum. The single write
    // sends 2 and gets 3 back, and the decoded word is the device's 3. The short read is
    // consistent in itself, but its 2 data bytes hold one register where two were asked for.
    const std::vector<Case> cases = {
        {"read", Req(RequestKind::Read, 0, 2), {0x03, 4, 0, 1, 0x86, 0xA0}, Outcome::Ok, {1, 0x86A0}},
        {"single write: the echoed value", Req(RequestKind::WriteSingle, 507, 1, {2}), {0x06, 0x01, 0xFB, 0, 3},
         Outcome::Ok, {3}},
        {"multiple write: 16 and the count", Req(RequestKind::WriteMultiple, 500, 2, {1, 2}), {0x10, 0x01, 0xF4, 0, 2},
         Outcome::Ok, {16, 2}},
        {"exception", Req(RequestKind::Read, 17, 1), {0x83, 2}, Outcome::Exception, {}},
        {"too few registers", Req(RequestKind::Read, 0, 2), {0x03, 2, 0, 1}, Outcome::BadFrame, {}},
        {"length disagrees with byte count", Req(RequestKind::Read, 0, 1), {0x03, 2, 0}, Outcome::BadFrame, {}},
        {"other function", Req(RequestKind::Read, 0, 1), {0x04, 2, 0, 1}, Outcome::BadFrame, {}},
        {"echo of another register", Req(RequestKind::WriteSingle, 507, 1, {2}), {0x06, 0x01, 0xFA, 0, 2},
         Outcome::BadFrame, {}},
        {"empty", Req(RequestKind::Read, 0, 1), {}, Outcome::BadFrame, {}},
    };
    for (const auto& c : cases) {
        // For the empty reply data() may be null, so the size has to be checked before the
        // function code is read.
        const auto r = hostlib::DecodeReplyPdu(c.request, c.reply.data(), c.reply.size());
        EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << r.detail;
        // Failed cases expect no words, so a rejected reply must not leave partly decoded
        // registers behind.
        EXPECT_EQ(r.words, c.words) << c.what;
    }
}

TEST(RequestPdu, ExceptionIsNamed)
{
    const Bytes reply{0x83, 2};
    const auto r = hostlib::DecodeReplyPdu({RequestKind::Read, 17, 1, {}}, reply.data(), reply.size());
    EXPECT_EQ(r.detail, "exception 2: illegal data address");
    EXPECT_EQ(r.exceptionCode, 2);
    // An unlisted code still counts as an exception, not a bad frame, and its number is kept.
    const Bytes odd{0x83, 112};
    const auto unknown = hostlib::DecodeReplyPdu({RequestKind::Read, 17, 1, {}}, odd.data(), odd.size());
    EXPECT_EQ(unknown.outcome, Outcome::Exception);
    EXPECT_EQ(unknown.exceptionCode, 112);
    EXPECT_EQ(unknown.detail, "exception 112: not a standard exception code");
}

} // namespace
