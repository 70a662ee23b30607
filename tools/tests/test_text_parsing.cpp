// Numbers, addresses and profiles as users write them.
#include <gtest/gtest.h>

#include "host_port.h"
#include "register_number.h"
#include "profile.h"

namespace {

// Holds the text readers to exact results, mostly through tables that pair an input with a value
// or with part of an error message. Register numbers, host and port pairs and JSON profiles come
// first, then UTF-8 repair, JSON parsing and the range checks for number options. How a refusal is
// reported differs: an empty optional from ParseU16 and ParseHostPort, std::runtime_error from the
// profile functions, false with a reason from ParseJsonText, and a non-empty message from the
// range checks.
TEST(NumberText, DecimalAndHex)
{
    const struct {
        const char* text;
        std::optional<uint16_t> value;
    } cases[] = {
        {"0", 0},         {"507", 507},     {"65535", 65535}, {"0x5AA5", 0x5AA5}, {"0XA000", 0xA000},
        {"65536", {}},    {"0x10000", {}},  {"", {}},         {"0x", {}},         {"-1", {}},
        {"12a", {}},      {" 1", {}},       {"1.5", {}},
    };
    for (const auto& c : cases) {
        // Optionals are compared, so a refused text differs from a valid zero: "0" gives 0 and ""
        // gives no value.
        EXPECT_EQ(tools::ParseU16(c.text), c.value) << c.text;
    }
}

TEST(HostPortText, Forms)
{
    const auto a = tools::ParseHostPort("127.0.0.1:1502");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "127.0.0.1");
    EXPECT_EQ(a->port, "1502");
    // The brackets mark where an IPv6 host ends, as it has colons of its own; they are not part of
    // the returned host.
    const auto b = tools::ParseHostPort("[::1]:502");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->host, "::1");
    for (const char* bad : {"127.0.0.1", ":502", "host:", "host:65536", "host:50x", "[]:1"}) {
        EXPECT_FALSE(tools::ParseHostPort(bad)) << bad;
    }
}

TEST(ProfileText, RegistersByAddress)
{
    // Keys may be decimal or hex, and values numbers or text. "0x1F4" is register 500, and 23205
    // is 0x5AA5.
    const auto p = sim::ParseProfile(R"({"6": 2201, "0x1F4": "0x59", "40960": 23205})");
    EXPECT_EQ(p.size(), 3u);
    EXPECT_EQ(p.at(6), 2201);
    EXPECT_EQ(p.at(500), 0x59);
    EXPECT_EQ(p.at(40960), 0x5AA5);
}

TEST(ProfileText, RefusedWithAReason)
{
    // "17" reads as a number but is not served, while "abc" is no number at all. The last three
    // values do not fit a register: above 65535, negative, and not whole.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[1, 2]", "JSON object"},
        {R"({"17": 1})", "\"17\" is not a register the meter serves"},
        {R"({"abc": 1})", "not a register"},
        {R"({"6": 70000})", "register 6 needs a value"},
        {R"({"6": -1})", "register 6 needs a value"},
        {R"({"6": 1.5})", "register 6 needs a value"},
    };
    for (const auto& c : cases) {
        try {
            sim::ParseProfile(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.text << ": " << e.what();
        }
    }
    // A missing profile is an error, unlike a missing simulator state file.
    EXPECT_THROW(sim::LoadProfile("/nonexistent/profile.json"), std::runtime_error);
}

} // namespace

#include "command_line.h"
#include "json_text.h"
#include "utf8_text.h"

namespace {

TEST(Utf8Text, InvalidSequencesAreReplaced)
{
    // EF BF BD is U+FFFD. Bytes that can never form a character are replaced one by one, so ED A0
    // 80 gives three, but a valid start that is cut short gives a single one for E7 94. The
    // literal "a\xff" "b" is split because the hex escape would otherwise take the b as another
    // digit.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"电压", "电压"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                   // U+1F600
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},                           // a byte that never starts one
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                     // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},     // a surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // above U+10FFFF
        {"\xe7\x94", "\xef\xbf\xbd"},                                 // cut short at the end
        {"\xe7\x94x", "\xef\xbf\xbdx"},                               // cut short by another character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tools::ValidUtf8(c.in), c.out) << c.in;
        EXPECT_TRUE(tools::IsValidUtf8(tools::ValidUtf8(c.in))) << c.in;
        // A text is valid exactly when the repair leaves it unchanged. The std::string makes this
        // compare characters and not pointers.
        EXPECT_EQ(tools::IsValidUtf8(c.in), std::string(c.in) == c.out) << c.in;
    }
}

TEST(JsonText, OneValueAndAReasonInOneLine)
{
    Json::Value v;
    std::string error;
    EXPECT_TRUE(hostlib::ParseJsonText("{\"a\": 1}\n", v, error));
    EXPECT_EQ(v["a"].asInt(), 1);
    // A second value after the first is refused, though the newline in the text before was
    // accepted.
    EXPECT_FALSE(hostlib::ParseJsonText("{\"a\": 1}{}", v, error));
    EXPECT_NE(error.find("Extra non-whitespace after JSON value"), std::string::npos) << error;
    EXPECT_FALSE(hostlib::ParseJsonText("{\"a\": 1\n\"b\": 2}", v, error));
    EXPECT_EQ(error.rfind("Line 2, Column 1: Missing ',' or '}' in object declaration", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

TEST(NumberOptions, ReadableBoundsAndFiniteReals)
{
    // 4294967296 is one above the upper bound, and 1e400 is too large for a double. "nan" needs a
    // check of its own, since it compares false with both bounds.
    const struct {
        const char* text;
        bool whole; // whole 0..4294967295, else real 0..86400
        bool ok;
    } cases[] = {
        {"0", true, true},           {"4294967295", true, true}, {"4294967296", true, false},
        {"99999999999999999999999", true, false}, {"-1", true, false}, {"1.5", true, false},
        {"", true, false},           {"0.5", false, true},       {"86400", false, true},
        {"86400.1", false, false},   {"nan", false, false},      {"inf", false, false},
        {"-0.1", false, false},      {"1e400", false, false},    {"2x", false, false},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        const auto check = c.whole ? tools::WholeNumberFrom(0, 4294967295ULL) : tools::NumberFrom(0, 86400);
        const std::string error = check(text);
        EXPECT_EQ(error.empty(), c.ok) << c.text << ": " << error;
        if (!c.ok) {
            // The bounds must appear as plain digits, not in a rounded or exponent form such as
            // 4.29497e+09.
            EXPECT_NE(error.find(c.whole ? "a whole number from 0 to 4294967295" : "a number from 0 to 86400"),
                      std::string::npos)
                << error;
        }
    }
}

} // namespace
