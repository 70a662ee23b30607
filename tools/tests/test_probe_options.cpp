/*
 * Checks how the probe's command line becomes a ProbeOptions, and which arguments are refused. The
 * tests lay the texts out as main() would get them, through Parse(); the last one calls the parser
 * of a write directly. How often the probe reads depends on what else is given: 3 rounds for the
 * simulated meter, 0 (no limit) for a real one, and no polling after writes alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_options.h"

namespace {

using probe::ProbeOptions;

// The program name goes in before a pointer is taken, as the insertion moves the strings. The
// pointers in argv hold until Parse returns.
bool Parse(std::vector<std::string> args, ProbeOptions& o)
{
    args.insert(args.begin(), "dds3366d-probe");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    return probe::ParseProbeOptions(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(ProbeOptions, Defaults)
{
    ProbeOptions sim;
    ASSERT_TRUE(Parse({}, sim));
    EXPECT_EQ(sim.rounds, 3u); // the simulated meter: three rounds
    EXPECT_TRUE(sim.poll);
    EXPECT_EQ(sim.dataId, 1u);
    EXPECT_EQ(sim.line.baud, 9600);
    EXPECT_EQ(sim.slave, 1);
    EXPECT_EQ(sim.timeoutMs, 500);
    EXPECT_DOUBLE_EQ(sim.interval, 1.0);

    ProbeOptions port;
    ASSERT_TRUE(Parse({"--port", "/dev/ttyUSB0", "--parity", "odd"}, port));
    EXPECT_EQ(port.rounds, 0u); // a real meter: until interrupted
    EXPECT_EQ(port.line.parity, tools::Parity::Odd);

    ProbeOptions tcp;
    ASSERT_TRUE(Parse({"--tcp", "127.0.0.1:1502"}, tcp));
    ASSERT_TRUE(tcp.tcp);
    EXPECT_EQ(tcp.tcp->port, "1502");
    EXPECT_EQ(tcp.rounds, 0u);

    ProbeOptions rtuTcp;
    ASSERT_TRUE(Parse({"--rtu-tcp", "10.0.0.5:4001", "--baud", "19200", "--guard", "800"}, rtuTcp));
    ASSERT_TRUE(rtuTcp.rtuTcp);
    EXPECT_EQ(rtuTcp.rtuTcp->host, "10.0.0.5");
    EXPECT_EQ(rtuTcp.line.baud, 19200);
    EXPECT_EQ(rtuTcp.guardMs, 800);
    EXPECT_EQ(rtuTcp.rounds, 0u);
    EXPECT_EQ(sim.guardMs, -1); // the transport's default
}

TEST(ProbeOptions, WritesAloneDoNotPoll)
{
    ProbeOptions o;
    // The number of values decides the kind of write: one value gives a single write, a list after
    // the equals sign a multiple one. Addresses may be hexadecimal, 0x1F4 being 500.
    ASSERT_TRUE(Parse({"--write", "507=2", "--write", "0x1F4=0x10,32"}, o));
    EXPECT_FALSE(o.poll);
    ASSERT_EQ(o.writes.size(), 2u);
    EXPECT_FALSE(o.writes[0].multiple);
    EXPECT_EQ(o.writes[0].address, 507);
    EXPECT_EQ(o.writes[0].values, (std::vector<uint16_t>{2}));
    EXPECT_TRUE(o.writes[1].multiple);
    EXPECT_EQ(o.writes[1].address, 500);
    EXPECT_EQ(o.writes[1].values, (std::vector<uint16_t>{0x10, 32}));

    ProbeOptions then;
    // Asking for rounds brings polling back beside a write.
    ASSERT_TRUE(Parse({"--write", "507=2", "--rounds", "1"}, then));
    EXPECT_TRUE(then.poll);
    EXPECT_EQ(then.rounds, 1u);
}

TEST(ProbeOptions, BadArgumentsAreRefused)
{
    // Some values sit just past a limit: Modbus slaves end at 247, 4294967296 is 2^32 and no
    // longer fits 32 bits, and 65535=1,2 would need a register 65536.
    const std::vector<std::vector<std::string>> bad = {
        {"--rounds", "x"},
        {"--rounds", "-1"},
        {"--parity", "mark"},
        {"--stop-bits", "3"},
        {"--slave", "0"},
        {"--slave", "248"},
        {"--timeout", "0"},
        {"--interval", "-1"},
        {"--port", "/dev/ttyS0", "--tcp", "127.0.0.1:502"},
        {"--tcp", "127.0.0.1"},
        {"--tcp", "127.0.0.1:0"},
        {"--write", "507"},
        {"--write", "507="},
        {"--write", "70000=1"},
        {"--write", "507=70000"},
        {"--write", "507=1,,2"},
        {"--write", "65535=1,2"},
        {"--bogus"},
        {"stray"},
        {"--interval", "nan"},
        {"--interval", "inf"},
        {"--rounds", "4294967296"},
        {"--guard", "-1"},
        {"--rtu-tcp", "127.0.0.1"},
        {"--rtu-tcp", "127.0.0.1:502", "--tcp", "127.0.0.1:502"},
    };
    for (const auto& args : bad) {
        ProbeOptions o;
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        EXPECT_THROW(Parse(args, o), probe::UsageError) << joined;
    }
}

TEST(ProbeOptions, WriteOfMoreThanOneRequestIsRefused)
{
    std::string values = "1";
    for (int i = 1; i < 124; ++i) {
        values += ",1";
    }
    // The loop adds 123 values to the first, 124 in all; a Modbus multiple write carries at most
    // 123 registers.
    EXPECT_THROW(probe::ParseWriteCommand("0=" + values), probe::UsageError);
}

} // namespace
