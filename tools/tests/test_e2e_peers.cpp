// End to end against a peer the transports were not written against:
// Debian's pymodbus as a Modbus RTU slave on a socat pty pair, and as an
// RTU-framed TCP server (raw RTU frames over TCP). Skipped, with the reason,
// where /usr/bin/python3 or its pymodbus cannot serve that way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>

#include "probe_e2e.h"

#if !defined(PYMODBUS_BUS)
#error "the path of the pymodbus bus script is needed"
#endif

namespace {

using namespace std::chrono_literals;
using namespace e2e;

class Pymodbus : public testing::TestWithParam<bool> {
protected:
    // Starts the slave; empty when it cannot serve (the test is skipped).
    std::vector<std::string> Start()
    {
        if (access("/usr/bin/python3", X_OK) != 0) {
            skip_ = "no /usr/bin/python3";
            return {};
        }
        const std::string d = dir.Path();
        std::vector<std::string> args = {"/usr/bin/python3", PYMODBUS_BUS, "--slave", "1:" + RegisterList()};
        std::vector<std::string> probe;
        if (GetParam()) {
            args.push_back("--rtu-tcp");
        } else {
            socat_ = std::make_unique<Child>(std::vector<std::string>{SOCAT_PATH, "pty,raw,echo=0,link=" + d + "/meter",
                                                                      "pty,raw,echo=0,link=" + d + "/host"},
                                             d + "/socat.out", d + "/socat.err");
            if (!WaitFor([&] { return access((d + "/meter").c_str(), F_OK) == 0 && access((d + "/host").c_str(), F_OK) == 0; },
                         kPatience)) {
                skip_ = "socat made no pty pair";
                return {};
            }
            args.insert(args.end(), {"--serial", d + "/meter"});
            probe = {"--port", d + "/host"};
        }
        slave_ = std::make_unique<Child>(args, d + "/pymodbus.out", d + "/pymodbus.err");
        std::optional<std::string> where;
        std::string err;
        const bool up = WaitFor(
            [&] {
                err = ReadFile(d + "/pymodbus.err");
                where = ServingAt(err, "serving on");
                return where.has_value() || !slave_->Running();
            },
            kPatience);
        if (!up || !where) {
            skip_ = "pymodbus does not serve this way here: " + err;
            return {};
        }
        if (GetParam()) {
            probe = {"--rtu-tcp", *where};
        }
        return probe;
    }

    WorkDir dir;
    std::string skip_;
    std::unique_ptr<Child> socat_;
    std::unique_ptr<Child> slave_;
};

TEST_P(Pymodbus, RoundsPublishWhatItServes)
{
    const auto link = Start();
    if (link.empty()) {
        GTEST_SKIP() << skip_;
    }
    const std::string history = dir.Path() + "/history.db";
    const auto r = Probe(dir, Join(link, {"--rounds", "5", "--interval", "0", "--guard", "200", "--json",
                                          "--history", history}),
                         60000ms);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
    for (const auto& l : lines) {
        ExpectProfileRound(ParseJson(l), 1);
    }
    EXPECT_EQ(HistoryRows(history), 5);
    // A register it does not serve: its exception reaches the probe whole.
    const auto w = Probe(dir, Join(link, {"--write", "17=1", "--guard", "200"}), 30000ms);
    EXPECT_EQ(w.status, 3) << w.err;
    EXPECT_NE(w.out.find("write 17=1: not acknowledged (exception 2: illegal data address)"), std::string::npos)
        << w.out << w.err;
}

INSTANTIATE_TEST_SUITE_P(Peers, Pymodbus, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "RtuFramedTcpServer" : "RtuSlaveOnPty";
                         });

} // namespace
