// The simulator's command line: one meter by the plain options, a bus by
// --meter, and where to serve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meter_option.h"
#include "sim_options.h"

namespace {

using sim::MeterSpec;

// A bare address keeps the values in `defaults`, and `seed` stays unset, which differs from a seed
// of 0.
TEST(SimMeterSpec, KeysOverrideTheDefaults)
{
    MeterSpec defaults;
    defaults.profile = "all.json";
    defaults.drop = 0.5;
    defaults.delayMs = 7;

    const MeterSpec plain = sim::ParseMeterSpec("2", defaults);
    EXPECT_EQ(plain.slave, 2);
    EXPECT_EQ(plain.profile, "all.json");
    EXPECT_EQ(plain.drop, 0.5);
    EXPECT_EQ(plain.delayMs, 7);
    EXPECT_FALSE(plain.seed);

    // The defaults hold a drop of 0.5 and a delay of 7, so an explicit `drop=0` has to win over a
    // nonzero default and not be taken for a missing key. 247 and `late=1` sit on the upper ends
    // of their ranges.
    const MeterSpec m =
        sim::ParseMeterSpec("247:profile=/tmp/p.json,drop=0,corrupt=0.01,late=1,delay=20,late-by=600,seed=9", defaults);
    EXPECT_EQ(m.slave, 247);
    EXPECT_EQ(m.profile, "/tmp/p.json");
    EXPECT_EQ(m.drop, 0.0);
    EXPECT_EQ(m.corrupt, 0.01);
    EXPECT_EQ(m.late, 1.0);
    EXPECT_EQ(m.delayMs, 20);
    EXPECT_EQ(m.lateByMs, 600);
    EXPECT_EQ(m.seed, 9u);
}

// Each text must end in a `tools::UsageError`. The cases pair values just outside a range (0 and
// 248, 60001, 4294967296, which is one past 32 bits) with broken syntax such as a trailing comma,
// which yields an empty key.
TEST(SimMeterSpec, RefusalsNameTheProblem)
{
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"0", "from 1 to 247, not \"0\""},
        {"248", "from 1 to 247"},
        {"x", "from 1 to 247, not \"x\""},
        {"", "from 1 to 247"},
        {"2:", "nothing after the colon"},
        {"2:drop", "\"drop\" is not KEY=VALUE"},
        {"2:drop=", "\"drop=\" is not KEY=VALUE"},
        {"2:drop=0.1,", "\"\" is not KEY=VALUE"},
        {"2:speed=3", "unknown key \"speed\""},
        {"2:drop=1.5", "drop needs a probability from 0 to 1, not \"1.5\""},
        {"2:corrupt=nan", "corrupt needs a probability"},
        {"2:late=-0.1", "late needs a probability"},
        {"2:delay=60001", "delay needs milliseconds from 0 to 60000"},
        {"2:delay=-1", "delay needs milliseconds"},
        {"2:late-by=1e3", "late-by needs milliseconds"},
        {"2:seed=4294967296", "seed needs a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            sim::ParseMeterSpec(c.text, MeterSpec{});
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const tools::UsageError& e) {
            const std::string what = e.what();
            // `rfind` with position 0 can match only at the start, which makes this a prefix test:
            // for `2:drop` the message has to begin with `--meter 2:drop: `.
            EXPECT_EQ(what.rfind(std::string("--meter ") + c.text + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}

// `args` is taken by value because the pointers handed to the parser point into these strings,
// which have to stay alive and writable during the call.
bool Parse(std::vector<std::string> args, sim::SimOptions& o)
{
    // The program name goes in as `argv[0]` before any pointer is taken; a later insert could move
    // the strings and leave the pointers dangling.
    args.insert(args.begin(), "dds3366d-sim");
    std::vector<char*> argv;
    // The loop variable must be a reference, as `data()` of a copy would dangle after each pass.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    return sim::ParseSimOptions(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(SimCommandLine, PlainOptionsDescribeOneMeter)
{
    sim::SimOptions o;
    ASSERT_TRUE(Parse({"--port", "/dev/null", "--slave", "3", "--profile", "p.json", "--corrupt", "0.1"}, o));
    ASSERT_EQ(o.meters.size(), 1u);
    EXPECT_EQ(o.meters[0].slave, 3);
    EXPECT_EQ(o.meters[0].profile, "p.json");
    EXPECT_EQ(o.meters[0].corrupt, 0.1);
}

// `--delay 5` stands after two of the `--meter` options and still reaches all three meters, so
// defaults must not depend on the order of the arguments.
TEST(SimCommandLine, MetersTakeThePlainOptionsAsDefaults)
{
    sim::SimOptions o;
    ASSERT_TRUE(Parse({"--rtu-tcp", "127.0.0.1:0", "--meter", "1", "--meter", "2:drop=0.2", "--delay", "5",
                       "--meter", "4:profile=four.json", "--wire-time"},
                      o));
    // Stops the test here if the address is absent, because the next lines dereference it.
    ASSERT_TRUE(o.rtuTcp);
    EXPECT_EQ(o.rtuTcp->host, "127.0.0.1");
    EXPECT_EQ(o.rtuTcp->port, "0");
    EXPECT_FALSE(o.tcp);
    ASSERT_EQ(o.meters.size(), 3u);
    EXPECT_EQ(o.meters[0].slave, 1);
    EXPECT_EQ(o.meters[1].drop, 0.2);
    // The `drop=0.2` of the second meter must not leak into its neighbour.
    EXPECT_EQ(o.meters[0].drop, 0.0);
    for (const auto& m : o.meters) {
        EXPECT_EQ(m.delayMs, 5) << m.slave;
    }
    EXPECT_EQ(o.meters[2].profile, "four.json");
    EXPECT_TRUE(o.wireTime);
}

// The empty argument list leaves just the program name, so the parser must refuse a command line
// that names nowhere to serve.
TEST(SimCommandLine, Refusals)
{
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "give --port DEVICE, --pty PATH or --tcp HOST:PORT (or --rtu-tcp HOST:PORT)"},
        {{"--pty", "/tmp/x", "--port", "/dev/null"}, "excludes"},
        {{"--port", "/dev/null", "--meter", "2:parity=mark"}, "--meter 2:parity=mark: parity needs none, even or odd, not \"mark\""},
        {{"--rtu-tcp", "nowhere"}, "--rtu-tcp needs HOST:PORT, not \"nowhere\""},
        {{"--port", "/dev/null", "--rtu-tcp", "127.0.0.1:0"}, "excludes"},
        {{"--tcp", "127.0.0.1:0", "--rtu-tcp", "127.0.0.1:0"}, "excludes"},
        {{"--tcp", "127.0.0.1:0", "--slave", "2", "--meter", "3"}, "excludes"},
        {{"--tcp", "127.0.0.1:0", "--meter", "3", "--meter", "3:drop=0.1"}, "slave 3 is given twice"},
        {{"--tcp", "127.0.0.1:0", "--meter", "3", "4"}, "not expected"},
        {{"--tcp", "127.0.0.1:0", "--late", "2"}, "--late"},
        {{"--tcp", "127.0.0.1:0", "--drop", "nan"}, "\"nan\" is not a number from 0 to 1"},
        {{"--tcp", "127.0.0.1:0", "--seed", "-1"}, "\"-1\" is not a whole number from 0 to 4294967295"},
        {{"--tcp", "127.0.0.1:0", "--delay", "1.5"}, "--delay"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        // Fresh options for each case, so that nothing set before a refusal carries over into the
        // next one.
        sim::SimOptions o;
        try {
            // The returned bool is ignored: a refusal counts only when it is thrown, and a plain
            // `false` would be reported as accepted.
            Parse(c.args, o);
            ADD_FAILURE() << "accepted";
        } catch (const tools::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

} // namespace
