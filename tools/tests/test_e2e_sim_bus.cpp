// End to end: the built simulator serving a bus of meters, read and written
// by a master we did not write (mbpoll) over a socat pty pair (RTU), over
// Modbus TCP, and over RTU over TCP (mbpoll on a pty that socat bridges to
// the simulator's TCP port, as a transparent serial server would).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_work_dir.h"

#if !defined(SIM_PATH) || !defined(SOCAT_PATH) || !defined(MBPOLL_PATH)
#error "the paths of the simulator, socat and mbpoll are needed"
#endif

namespace {

using namespace std::chrono_literals;

class Dir : public TempDir {
public:
    Dir() : TempDir("e2e-bus") {}
    std::string File(const std::string& name, const std::string& content) const { return Write(name, content); }
};

// A socat pty pair: two linked devices.
std::unique_ptr<e2e::Child> PtyPair(const Dir& dir, const std::string& a, const std::string& b)
{
    auto socat = std::make_unique<e2e::Child>(
        std::vector<std::string>{SOCAT_PATH, "pty,raw,echo=0,link=" + dir / a, "pty,raw,echo=0,link=" + dir / b},
        dir / (a + ".socat.out"), dir / (a + ".socat.err"));
    const bool ready = e2e::WaitFor(
        [&] { return access((dir / a).c_str(), F_OK) == 0 && access((dir / b).c_str(), F_OK) == 0; }, e2e::kPatience);
    if (!ready) {
        // An exception, as gtest's ASSERT macros need a function that returns void; gtest reports
        // it as a failure of the test.
        throw std::runtime_error("socat made no pty pair: " + e2e::ReadFile(dir / (a + ".socat.err")));
    }
    return socat;
}

// A pty whose other end socat connects to HOST:PORT: a serial server in front
// of the simulator's RTU over TCP.
std::unique_ptr<e2e::Child> PtyToTcp(const Dir& dir, const std::string& pty, const std::string& where)
{
    // socat connects to the simulator itself, so that must already listen: Bus calls this after it
    // has read the address being served.
    auto socat = std::make_unique<e2e::Child>(
        std::vector<std::string>{SOCAT_PATH, "pty,raw,echo=0,link=" + dir / pty, "tcp:" + where},
        dir / (pty + ".socat.out"), dir / (pty + ".socat.err"));
    if (!e2e::WaitFor([&] { return access((dir / pty).c_str(), F_OK) == 0; }, e2e::kPatience)) {
        throw std::runtime_error("socat made no pty: " + e2e::ReadFile(dir / (pty + ".socat.err")));
    }
    return socat;
}

enum class Link { RtuPty, ModbusTcp, RtuOverTcp };

// gtest puts this name into the full name of the test, so it must be unique for each link and made
// of letters and digits, without spaces.
std::string LinkName(const testing::TestParamInfo<Link>& info)
{
    switch (info.param) {
    case Link::RtuPty:
        return "RtuPty";
    case Link::ModbusTcp:
        return "ModbusTcp";
    case Link::RtuOverTcp:
        break;
    }
    return "RtuOverTcp";
}

// The simulator serving the bus on the link, and mbpoll's arguments to reach it.
class Bus {
public:
    // The order depends on the link. For RTU the pty pair comes first, since the simulator opens
    // one end as its port. For the TCP links the simulator comes first: its port is not known
    // until it reports it, and the bridge needs that port.
    Bus(const Dir& dir, Link link, const std::vector<std::string>& meters) : dir_(dir)
    {
        std::vector<std::string> sim = {SIM_PATH};
        if (link == Link::RtuPty) {
            socat_ = PtyPair(dir, "meter", "host");
            sim.insert(sim.end(), {"--port", dir / "meter"});
        } else {
            sim.insert(sim.end(), {link == Link::ModbusTcp ? "--tcp" : "--rtu-tcp", "127.0.0.1:0"});
        }
        for (const auto& m : meters) {
            sim.insert(sim.end(), {"--meter", m});
        }
        sim_ = std::make_unique<e2e::Child>(sim, dir / "sim.out", dir / "sim.err");
        std::smatch where;
        std::string err;
        // Takes "slave 1" as well as "slaves 1, 2". The newline at the end keeps a half-written
        // line from matching with its address cut short.
        const std::regex serving("serving slaves? [0-9, ]+ on (\\S+)\n");
        // The text goes into err first because the matches in `where` point into the searched
        // string, which must live on until where[1] is copied below.
        if (!e2e::WaitFor([&] { return std::regex_search(err = Errors(), where, serving); }, e2e::kPatience)) {
            throw std::runtime_error("the simulator did not start: " + err);
        }
        const std::string at = where[1];
        if (link == Link::RtuPty) {
            master_ = Rtu(dir / "host");
        } else if (link == Link::ModbusTcp) {
            // mbpoll takes the port apart from the host: it is what follows the last colon, so
            // host:40000 gives 40000.
            master_ = {"-m", "tcp", "-p", at.substr(at.rfind(':') + 1), "127.0.0.1"};
        } else {
            socat_ = PtyToTcp(dir, "bridge", at);
            master_ = Rtu(dir / "bridge");
        }
    }

    // mbpoll with the arguments before the device or host, and values to write after it.
    // Replies are waited for `timeout` seconds.
    e2e::Result Mbpoll(std::vector<std::string> args, const std::vector<std::string>& values = {},
                       const std::string& timeout = "1") const
    {
        // mbpoll wants its options, then the device or host, then the values to write, so the
        // order of these inserts matters. -0 counts registers from 0 as the profiles do, and -1
        // polls once instead of again and again.
        args.insert(args.begin(), MBPOLL_PATH);
        args.insert(args.end(), {"-0", "-1", "-o", timeout});
        args.insert(args.end(), master_.begin(), master_.end());
        args.insert(args.end(), values.begin(), values.end());
        return e2e::Run(args, dir_.Path(), 15000ms);
    }

    // The holding (or, with table "3", input) registers mbpoll read from the slave.
    std::map<int, long> Read(int slave, int first, int count, const std::string& table = "4",
                             const std::string& timeout = "1") const
    {
        const auto r = Mbpoll({"-a", std::to_string(slave), "-r", std::to_string(first), "-c", std::to_string(count),
                               "-t", table},
                              {}, timeout);
        std::map<int, long> values;
        // mbpoll prints a register as "[507]: \t2", which becomes values[507] = 2. Other lines are
        // passed over, so a failed read gives an empty map; the exit status is not handed on.
        const std::regex row("^\\[([0-9]+)\\]:\\s+(-?[0-9]+)");
        for (const auto& line : e2e::Lines(r.out)) {
            std::smatch m;
            if (std::regex_search(line, m, row)) {
                values[std::stoi(m[1])] = std::stol(m[2]);
            }
        }
        return values;
    }

    std::string Errors() const { return e2e::ReadFile(dir_ / "sim.err"); }
    // Stops the simulator and returns its standard error.
    std::string Stop()
    {
        // The counters are written at exit, so the file is read after the stop.
        sim_->Stop();
        return Errors();
    }

private:
    static std::vector<std::string> Rtu(const std::string& device)
    {
        // Parity is given because mbpoll would use even by default, while the meters here are set
        // up without a parity option.
        return {"-m", "rtu", "-b", "9600", "-P", "none", device};
    }

    // A reference: the Dir must outlive the Bus. In the tests it is a member of the fixture and
    // the Bus is a local.
    const Dir& dir_;
    // Declared before sim_ and so destroyed after it: on a pty link the simulator goes while socat
    // still holds the pair.
    std::unique_ptr<e2e::Child> socat_;
    std::unique_ptr<e2e::Child> sim_;
    std::vector<std::string> master_;
};

bool HaveMbpoll() { return std::string(MBPOLL_PATH).size() > 0 && access(MBPOLL_PATH, X_OK) == 0; }

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function the
// test itself would go on.
#define SKIP_WITHOUT_MBPOLL()                                                                     \
    if (!HaveMbpoll()) {                                                                          \
        GTEST_SKIP() << "mbpoll not found: install the Debian package mbpoll (./dev setup)";      \
    }

class SimBusOverLink : public testing::TestWithParam<Link> {
protected:
    // Declared first, because members are built in this order and the two profiles below are
    // written into it.
    Dir dir;
    // Register address to value. Registers 6 and 12 differ between the two profiles, so a reply
    // from the wrong slave shows, and 507 holds the slave's own address.
    std::string one = dir.File("one.json", R"({"6": 2201, "12": 5001, "507": 1})");
    std::string two = dir.File("two.json", R"({"6": 2302, "12": 4999, "507": 2})");
};

TEST_P(SimBusOverLink, TwoSlavesAnswerFromTheirOwnProfiles)
{
    SKIP_WITHOUT_MBPOLL();
    Bus bus(dir, GetParam(), {"1:profile=" + one, "2:profile=" + two, "3:profile=" + one + ",corrupt=1"});
    EXPECT_EQ(bus.Read(1, 6, 1), (std::map<int, long>{{6, 2201}}));
    EXPECT_EQ(bus.Read(2, 6, 1), (std::map<int, long>{{6, 2302}}));
    EXPECT_EQ(bus.Read(2, 12, 1, "3"), (std::map<int, long>{{12, 4999}})) << "function 04";
    EXPECT_EQ(bus.Read(1, 507, 1), (std::map<int, long>{{507, 1}}));

    // An absent slave and a faulty one fail; the others are not disturbed.
    const auto absent = bus.Mbpoll({"-a", "9", "-r", "6", "-t", "4"}, {}, "0.3");
    EXPECT_NE(absent.status, 0) << absent.out;
    EXPECT_NE(absent.err.find("timed out"), std::string::npos) << absent.err;
    const auto faulty = bus.Mbpoll({"-a", "3", "-r", "6", "-t", "4"}, {}, "0.3");
    EXPECT_NE(faulty.status, 0) << faulty.out;
    // Modbus TCP carries no CRC, so this error belongs to the two RTU framings. The function 17
    // request is also sent there alone, which makes the counts below differ by one.
    if (GetParam() != Link::ModbusTcp) {
        EXPECT_NE(faulty.err.find("Invalid CRC"), std::string::npos) << faulty.err;
        // Function 17 (report slave id), framed by its length, is refused.
        const auto id = bus.Mbpoll({"-a", "2", "-u"});
        EXPECT_NE(id.err.find("Illegal function"), std::string::npos) << id.out << id.err;
    }
    EXPECT_EQ(bus.Read(2, 6, 1), (std::map<int, long>{{6, 2302}}));

    // Per meter and in total, at exit; the total comes last.
    const auto lines = e2e::Lines(bus.Stop());
    ASSERT_GE(lines.size(), 5u);
    // Two requests: the reads of 6 and 507. The last five lines are the three slaves, one line
    // that is not compared, and the total.
    EXPECT_EQ(lines[lines.size() - 5], "dds3366d-sim: slave 1: requests 2, replies 2, dropped 0, corrupted 0, late 0");
    // Slave 2 is read at 6, 12 and 6 again, which is 3; on the RTU framings the refused function
    // 17 makes it 4, and the refusal counts as a reply.
    const std::string twoRequests = GetParam() == Link::ModbusTcp ? "3" : "4";
    EXPECT_EQ(lines[lines.size() - 4], "dds3366d-sim: slave 2: requests " + twoRequests + ", replies " + twoRequests +
                                           ", dropped 0, corrupted 0, late 0");
    EXPECT_EQ(lines[lines.size() - 3], "dds3366d-sim: slave 3: requests 1, replies 0, dropped 0, corrupted 1, late 0");
    // Over Modbus TCP 2 + 3 + 1 = 6 requests and 2 + 3 + 0 = 5 replies, as the corrupted one is no
    // reply; the RTU framings have one more of each. The request to the absent slave 9 is in
    // neither sum.
    EXPECT_EQ(lines.back(), GetParam() == Link::ModbusTcp ? "dds3366d-sim: requests 6, replies 5, dropped 0, corrupted 1"
                                                          : "dds3366d-sim: requests 7, replies 6, dropped 0, corrupted 1");
}

TEST_P(SimBusOverLink, AddressWriteMovesTheMeter)
{
    SKIP_WITHOUT_MBPOLL();
    Bus bus(dir, GetParam(), {"1:profile=" + one, "2:profile=" + two});
    const auto w = bus.Mbpoll({"-a", "2", "-r", "507", "-t", "4"}, {"7"});
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_NE(w.out.find("Written 1 references"), std::string::npos) << w.out;
    EXPECT_EQ(bus.Read(7, 6, 1), (std::map<int, long>{{6, 2302}}));
    EXPECT_EQ(bus.Read(7, 507, 1), (std::map<int, long>{{507, 7}}));
    EXPECT_TRUE(bus.Read(2, 6, 1, "4", "0.3").empty()) << "the old address still answers";

    // Onto the address meter 1 holds: refused, and nothing moves.
    const auto clash = bus.Mbpoll({"-a", "7", "-r", "507", "-t", "4"}, {"1"});
    EXPECT_NE(clash.status, 0);
    EXPECT_NE(clash.err.find("Illegal data value"), std::string::npos) << clash.err;
    EXPECT_EQ(bus.Read(1, 6, 1), (std::map<int, long>{{6, 2201}}));

    const std::string err = bus.Stop();
    EXPECT_NE(err.find("dds3366d-sim: slave 2 moved to 7\n"), std::string::npos) << err;
    // The report keeps the address the meter started with, 2, and adds the present one.
    EXPECT_NE(err.find("dds3366d-sim: slave 2 (now 7): requests "), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Links, SimBusOverLink, testing::Values(Link::RtuPty, Link::ModbusTcp, Link::RtuOverTcp),
                         LinkName);

// A TCP connection the test holds open and never uses.
class IdleClient {
public:
    explicit IdleClient(const std::string& port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~IdleClient()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool Connected() const { return connected_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST(SimBusClients, AnIdleOrSlowClientHoldsUpNoOther)
{
    SKIP_WITHOUT_MBPOLL();
    Dir dir;
    // Started without Bus, whose Mbpoll waits for its command to end; here two polls must run at
    // the same time.
    e2e::Child sim({SIM_PATH, "--tcp", "127.0.0.1:0", "--meter", "1:delay=1500", "--meter", "2"}, dir / "sim.out",
                   dir / "sim.err");
    std::smatch m;
    std::string err;
    const std::regex serving("on 127\\.0\\.0\\.1:([0-9]+)\n");
    ASSERT_TRUE(e2e::WaitFor([&] { return std::regex_search(err = e2e::ReadFile(dir / "sim.err"), m, serving); },
                             e2e::kPatience))
        << err;
    const std::string port = m[1];
    // Connected before either poll, so a server that finishes one connection before it takes the
    // next would hang on the idle one.
    IdleClient idle(port);
    ASSERT_TRUE(idle.Connected());

    // The 5 s reply limit leaves room for the 1.5 s delay of meter 1.
    auto poll = [&](const std::string& slave, const std::string& name) {
        return std::make_unique<e2e::Child>(
            std::vector<std::string>{MBPOLL_PATH, "-m", "tcp", "-p", port, "-a", slave, "-0", "-r", "507", "-t", "4",
                                     "-1", "-o", "5", "127.0.0.1"},
            dir / (name + ".out"), dir / (name + ".err"));
    };
    auto slow = poll("1", "slow");
    std::this_thread::sleep_for(200ms); // the slow request is in
    auto fast = poll("2", "fast");
    const auto fastStatus = fast->Wait(e2e::kPatience);
    ASSERT_TRUE(fastStatus) << "the second client was not served";
    EXPECT_EQ(*fastStatus, 0) << e2e::ReadFile(dir / "fast.err");
    EXPECT_NE(e2e::ReadFile(dir / "fast.out").find("[507]: \t2"), std::string::npos);
    // The slow reply is due 1.5 s after its request and the fast poll starts about 0.2 s in, so it
    // has some 1.3 s to finish for this check to hold.
    EXPECT_TRUE(slow->Running()) << "the slow meter answered before the fast one";
    const auto slowStatus = slow->Wait(e2e::kPatience);
    ASSERT_TRUE(slowStatus);
    EXPECT_EQ(*slowStatus, 0) << e2e::ReadFile(dir / "slow.err");
    EXPECT_NE(e2e::ReadFile(dir / "slow.out").find("[507]: \t1"), std::string::npos);
}

} // namespace
