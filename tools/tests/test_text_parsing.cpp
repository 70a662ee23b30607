// Numbers, addresses and profiles as users write them.
#include <gtest/gtest.h>

#include "host_port.h"
#include "number_text.h"
#include "profile.h"

namespace {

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
        EXPECT_EQ(tools::ParseU16(c.text), c.value) << c.text;
    }
}

TEST(HostPortText, Forms)
{
    const auto a = tools::ParseHostPort("127.0.0.1:1502");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "127.0.0.1");
    EXPECT_EQ(a->port, "1502");
    const auto b = tools::ParseHostPort("[::1]:502");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->host, "::1");
    for (const char* bad : {"127.0.0.1", ":502", "host:", "host:65536", "host:50x", "[]:1"}) {
        EXPECT_FALSE(tools::ParseHostPort(bad)) << bad;
    }
}

TEST(ProfileText, RegistersByAddress)
{
    const auto p = sim::ParseProfile(R"({"6": 2201, "0x1F4": "0x59", "40960": 23205})");
    EXPECT_EQ(p.size(), 3u);
    EXPECT_EQ(p.at(6), 2201);
    EXPECT_EQ(p.at(500), 0x59);
    EXPECT_EQ(p.at(40960), 0x5AA5);
}

TEST(ProfileText, RefusedWithAReason)
{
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
    EXPECT_THROW(sim::LoadProfile("/nonexistent/profile.json"), std::runtime_error);
}

} // namespace
