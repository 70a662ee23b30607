// The simulator serving a bus in-process: raw RTU over TCP, Modbus TCP with
// several clients at once, and a serial line on a pty; each checked with
// hand-made frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "adu_framing.h"
#include "meter_bus.h"
#include "slave_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using sim::FaultPlan;
using sim::MeterBus;
using sim::MeterModel;
using namespace std::chrono_literals;

// Reads and writes bytes on a connected fd, every wait bounded.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Send(const Bytes& b) const { ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Up to `n` bytes, as many as arrive within `limit` (by default long: a
    // slow machine only makes the wait longer).
    Bytes Receive(std::size_t n, std::chrono::milliseconds limit = 30000ms) const
    {
        Bytes out;
        const auto due = Clock::now() + limit;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            uint8_t buf[300];
            const ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) {
                break;
            }
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // The other end closes the connection within `limit`.
    bool HangsUp(std::chrono::milliseconds limit) const
    {
        pollfd p{fd_, POLLIN, 0};
        uint8_t byte;
        return poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(fd_, &byte, 1) <= 0;
    }
    // Nothing arrives within `limit`.
    bool Quiet(std::chrono::milliseconds limit) const { return Receive(1, limit).empty(); }
    void Close()
    {
        close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::unique_ptr<Peer> Connect(const std::string& where)
{
    const auto colon = where.rfind(':');
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* a = nullptr;
    if (getaddrinfo(where.substr(0, colon).c_str(), where.substr(colon + 1).c_str(), &hints, &a) != 0) {
        return nullptr;
    }
    const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    const bool ok = fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    freeaddrinfo(a);
    if (!ok) {
        if (fd >= 0) {
            close(fd);
        }
        return nullptr;
    }
    return std::make_unique<Peer>(fd);
}

// The server running in a thread until the test ends, or until it stops by
// itself.
class Serving {
public:
    Serving(const sim::SimOptions& options, MeterBus bus) : server_(options, std::move(bus))
    {
        done_ = std::async(std::launch::async, [this]() -> std::string {
            try {
                server_.Run(stop_);
            } catch (const std::exception& e) {
                return e.what();
            }
            return "";
        });
    }
    ~Serving()
    {
        stop_.store(true);
        if (done_.valid()) {
            done_.wait_for(5s);
        }
    }
    const std::string& Where() const { return server_.Where(); }
    // The server's error once it has ended within `limit` ("" for none);
    // nothing while it runs.
    std::optional<std::string> Ended(std::chrono::milliseconds limit)
    {
        if (!result_) {
            if (done_.wait_for(limit) != std::future_status::ready) {
                return std::nullopt;
            }
            result_ = done_.get();
        }
        return result_;
    }
    // Only once it has ended.
    const MeterBus& Bus() const { return server_.Bus(); }

private:
    sim::SlaveServer server_;
    std::atomic<bool> stop_{false};
    std::future<std::string> done_;
    std::optional<std::string> result_;
};

MeterModel Fixed(uint16_t voltage) { return MeterModel::Fixed({{6, voltage}}); }

const Bytes kReadVoltage{0x03, 0, 6, 0, 1};

Bytes VoltageReply(uint16_t v) { return {0x03, 2, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)}; }

sim::SimOptions RtuOverTcp()
{
    sim::SimOptions o;
    o.rtuTcp = tools::HostPort{"127.0.0.1", "0"};
    return o;
}

sim::SimOptions ModbusTcp()
{
    sim::SimOptions o;
    o.tcp = tools::HostPort{"127.0.0.1", "0"};
    return o;
}

// Meters 1 and 2 with voltages 2201 and 2302, 3 spoiling every reply, 4
// holding every reply back by 400 ms, 5 waiting 300 ms before each reply.
MeterBus FiveMeters(const tools::LineSettings& line = {})
{
    MeterBus bus;
    bus.Add(1, Fixed(2201), FaultPlan(0, 0, 1), 0ms, 0ms, line);
    bus.Add(2, Fixed(2302), FaultPlan(0, 0, 1), 0ms, 0ms, line);
    bus.Add(3, Fixed(2403), FaultPlan(0, 1.0, 1), 0ms, 0ms, line);
    bus.Add(4, Fixed(2504), FaultPlan(0, 0, 1.0, 1), 0ms, 400ms, line);
    bus.Add(5, Fixed(2605), FaultPlan(0, 0, 1), 300ms, 0ms, line);
    return bus;
}

TEST(SimRtuOverTcp, EachSlaveAnswersWithItsAddressAndCrc)
{
    Serving s(RtuOverTcp(), FiveMeters());
    auto c = Connect(s.Where());
    ASSERT_TRUE(c);
    for (uint8_t slave : {1, 2}) {
        c->Send(sim::FrameRtu(slave, kReadVoltage));
        EXPECT_EQ(c->Receive(7), sim::FrameRtu(slave, VoltageReply(slave == 1 ? 2201 : 2302))) << int(slave);
    }
    // An absent slave gets nothing, and the next request is served.
    c->Send(sim::FrameRtu(9, kReadVoltage));
    EXPECT_TRUE(c->Quiet(150ms));
    // A spoiled reply fails its CRC.
    c->Send(sim::FrameRtu(3, kReadVoltage));
    const Bytes spoiled = c->Receive(7);
    ASSERT_EQ(spoiled.size(), 7u);
    EXPECT_EQ(spoiled[0], 3);
    EXPECT_NE(sim::Crc16(spoiled.data(), spoiled.size()), 0);
}

TEST(SimRtuOverTcp, ResynchronisesAfterNoiseAndDamagedFrames)
{
    Serving s(RtuOverTcp(), FiveMeters());
    auto c = Connect(s.Where());
    ASSERT_TRUE(c);
    Bytes damaged = sim::FrameRtu(1, kReadVoltage);
    damaged[3] ^= 0x10;
    Bytes stream{0xFF, 0x13};
    stream.insert(stream.end(), damaged.begin(), damaged.end());
    const Bytes good = sim::FrameRtu(2, kReadVoltage);
    stream.insert(stream.end(), good.begin(), good.end());
    c->Send(stream);
    EXPECT_EQ(c->Receive(7), sim::FrameRtu(2, VoltageReply(2302)));
    // A partial frame, then silence: given up; the next frame is answered.
    const Bytes partial = sim::FrameRtu(1, kReadVoltage);
    c->Send(Bytes(partial.begin(), partial.begin() + 5));
    EXPECT_TRUE(c->Quiet(100ms));
    c->Send(sim::FrameRtu(1, kReadVoltage));
    EXPECT_EQ(c->Receive(7), sim::FrameRtu(1, VoltageReply(2201)));
}

TEST(SimRtuOverTcp, LateReplyComesAfterTheNextRequestsReply)
{
    Serving s(RtuOverTcp(), FiveMeters());
    auto c = Connect(s.Where());
    ASSERT_TRUE(c);
    c->Send(sim::FrameRtu(4, kReadVoltage));
    EXPECT_TRUE(c->Quiet(150ms)) << "the reply is held back";
    c->Send(sim::FrameRtu(1, kReadVoltage));
    EXPECT_EQ(c->Receive(7), sim::FrameRtu(1, VoltageReply(2201)));
    EXPECT_EQ(c->Receive(7), sim::FrameRtu(4, VoltageReply(2504))) << "the late one, intact";
}

TEST(SimRtuOverTcp, AddressWriteMovesTheMeter)
{
    Serving s(RtuOverTcp(), FiveMeters());
    auto c = Connect(s.Where());
    ASSERT_TRUE(c);
    const Bytes move{0x06, 0x01, 0xFB, 0, 7};
    c->Send(sim::FrameRtu(2, move));
    EXPECT_EQ(c->Receive(8), sim::FrameRtu(2, move)) << "the echo from the old address";
    c->Send(sim::FrameRtu(7, kReadVoltage));
    EXPECT_EQ(c->Receive(7), sim::FrameRtu(7, VoltageReply(2302)));
    c->Send(sim::FrameRtu(2, kReadVoltage));
    EXPECT_TRUE(c->Quiet(150ms));
    // Onto meter 1's address: refused.
    const Bytes clash{0x06, 0x01, 0xFB, 0, 1};
    c->Send(sim::FrameRtu(7, clash));
    EXPECT_EQ(c->Receive(5), sim::FrameRtu(7, {0x86, 3}));
}

// The serial server's line is the master's: a meter at other settings
// hears nothing (8N1 to 8O1) or answers with garbage (8E1 to 8N1).
TEST(SimRtuOverTcp, AMeterAtOtherLineSettingsIsSilentOrGarbled)
{
    tools::LineSettings odd;
    odd.parity = tools::Parity::Odd;
    {
        Serving s(RtuOverTcp(), FiveMeters(odd));
        auto c = Connect(s.Where());
        ASSERT_TRUE(c);
        c->Send(sim::FrameRtu(1, kReadVoltage));
        EXPECT_TRUE(c->Quiet(150ms));
    }
    sim::SimOptions even = RtuOverTcp();
    even.line.parity = tools::Parity::Even;
    Serving s(even, FiveMeters());
    auto c = Connect(s.Where());
    ASSERT_TRUE(c);
    c->Send(sim::FrameRtu(1, kReadVoltage));
    const Bytes got = c->Receive(1);
    ASSERT_FALSE(got.empty()) << "the 8N1 meter hears an 8E1 request";
    EXPECT_NE(got[0], 1) << "its reply reaches the master garbled";
}

TEST(SimRtuOverTcp, WireTimeHoldsTheReplyForTheLine)
{
    sim::SimOptions o = RtuOverTcp();
    o.wireTime = true;
    o.line.baud = 1200;
    Serving s(o, FiveMeters(o.line));
    auto c = Connect(s.Where());
    ASSERT_TRUE(c);
    const auto start = Clock::now();
    c->Send(sim::FrameRtu(1, kReadVoltage));
    EXPECT_EQ(c->Receive(7), sim::FrameRtu(1, VoltageReply(2201)));
    // 8 + 7 bytes of 10 bits at 1200 baud and 3.5 characters of silence.
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds((8 + 7) * 10 * 1000000LL / 1200 + 35 * 1000000LL / 1200));
}

Bytes Mbap(uint16_t tid, uint8_t unit, const Bytes& pdu) { return sim::FrameTcp(tid, unit, pdu); }

TEST(SimModbusTcp, SeveralClientsAtOnce)
{
    Serving s(ModbusTcp(), FiveMeters());
    // A client that connects and says nothing holds up nobody.
    auto idle = Connect(s.Where());
    auto a = Connect(s.Where());
    auto b = Connect(s.Where());
    ASSERT_TRUE(idle && a && b);
    b->Send(Mbap(0x0B01, 1, kReadVoltage));
    EXPECT_EQ(b->Receive(11), Mbap(0x0B01, 1, VoltageReply(2201)));

    // A's slow meter does not hold up B's reply.
    a->Send(Mbap(0x0A01, 5, kReadVoltage));
    b->Send(Mbap(0x0B02, 2, kReadVoltage));
    EXPECT_EQ(b->Receive(11), Mbap(0x0B02, 2, VoltageReply(2302)));
    EXPECT_TRUE(a->Quiet(0ms)) << "A's reply came before B's";
    EXPECT_EQ(a->Receive(11), Mbap(0x0A01, 5, VoltageReply(2605)));

    // A client that goes away with a reply pending harms no one.
    auto gone = Connect(s.Where());
    ASSERT_TRUE(gone);
    gone->Send(Mbap(0x0C01, 5, kReadVoltage));
    gone->Close();
    a->Send(Mbap(0x0A02, 2, kReadVoltage));
    EXPECT_EQ(a->Receive(11), Mbap(0x0A02, 2, VoltageReply(2302)));
    EXPECT_TRUE(idle->Quiet(0ms));

    // Each client gets only its own replies, with its own transaction ids,
    // from the meters they share.
    a->Send(Mbap(0x0A03, 1, {0x06, 0, 6, 0x01, 0x00}));
    EXPECT_EQ(a->Receive(12), Mbap(0x0A03, 1, {0x06, 0, 6, 0x01, 0x00}));
    b->Send(Mbap(0x0B03, 1, kReadVoltage));
    EXPECT_EQ(b->Receive(11), Mbap(0x0B03, 1, VoltageReply(0x100)));
}

TEST(SimModbusTcp, UnitsBroadcastAndTheLoneDevice)
{
    Serving s(ModbusTcp(), FiveMeters());
    auto c = Connect(s.Where());
    ASSERT_TRUE(c);
    c->Send(Mbap(1, 9, kReadVoltage));
    EXPECT_TRUE(c->Quiet(150ms)) << "absent unit";
    c->Send(Mbap(2, 255, kReadVoltage));
    EXPECT_TRUE(c->Quiet(150ms)) << "unit 255 is no meter on a bus of several";
    c->Send(Mbap(3, 0, {0x06, 0, 6, 0, 9}));
    EXPECT_TRUE(c->Quiet(150ms)) << "a broadcast is not answered";
    c->Send(Mbap(4, 2, kReadVoltage));
    EXPECT_EQ(c->Receive(11), Mbap(4, 2, VoltageReply(9))) << "but applied";
    // A header that cannot be Modbus TCP ends the connection.
    c->Send({0, 5, 0, 1, 0, 6, 1, 0x03, 0, 6, 0, 1});
    EXPECT_TRUE(c->HangsUp(30000ms));

    MeterBus lone;
    lone.Add(3, Fixed(2201), FaultPlan(0, 0, 1));
    Serving one(ModbusTcp(), std::move(lone));
    auto d = Connect(one.Where());
    ASSERT_TRUE(d);
    d->Send(Mbap(5, 255, kReadVoltage));
    EXPECT_EQ(d->Receive(11), Mbap(5, 255, VoltageReply(2201)));
}

TEST(SimModbusTcp, StopsAfterItsRequestsOnceTheRepliesAreOut)
{
    sim::SimOptions o = ModbusTcp();
    o.requests = 3;
    Serving s(o, FiveMeters());
    auto c = Connect(s.Where());
    ASSERT_TRUE(c);
    c->Send(Mbap(1, 5, kReadVoltage)); // 300 ms
    c->Send(Mbap(2, 1, kReadVoltage));
    c->Send(Mbap(3, 9, kReadVoltage)); // absent: not counted
    c->Send(Mbap(4, 2, kReadVoltage));
    c->Send(Mbap(5, 2, kReadVoltage)); // past the limit
    const Bytes replies = c->Receive(33);
    const auto ended = s.Ended(3000ms);
    ASSERT_TRUE(ended) << "still running";
    EXPECT_EQ(*ended, "");
    ASSERT_EQ(replies.size(), 33u);
    EXPECT_EQ(Bytes(replies.begin() + 22, replies.end()), Mbap(1, 5, VoltageReply(2605))) << "the slow one last";
    EXPECT_EQ(s.Bus().Total().requests, 3u);
    EXPECT_EQ(s.Bus().Counts().absent, 1u);
}

// A pty pair: the server on one end, the test as the master on the other.
class SimSerialLine : public testing::Test {
protected:
    void SetUp() override
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        options.port = ptsname(master_);
        peer = std::make_unique<Peer>(master_);
    }
    sim::SimOptions options;
    std::unique_ptr<Peer> peer;
    int master_ = -1;
};

TEST_F(SimSerialLine, TwoSlavesOnOneLineAndTheHangUp)
{
    MeterBus bus;
    bus.Add(1, Fixed(2201), FaultPlan(0, 0, 1));
    bus.Add(2, Fixed(2302), FaultPlan(0, 0, 1));
    Serving s(options, std::move(bus));
    for (uint8_t slave : {2, 1, 2}) {
        peer->Send(sim::FrameRtu(slave, kReadVoltage));
        EXPECT_EQ(peer->Receive(7), sim::FrameRtu(slave, VoltageReply(slave == 1 ? 2201 : 2302))) << int(slave);
    }
    peer->Send(sim::FrameRtu(0, {0x06, 0, 6, 0, 9}));
    peer->Send(sim::FrameRtu(3, kReadVoltage));
    EXPECT_TRUE(peer->Quiet(150ms));
    peer->Send(sim::FrameRtu(1, kReadVoltage));
    EXPECT_EQ(peer->Receive(7), sim::FrameRtu(1, VoltageReply(9)));

    peer->Close();
    const auto ended = s.Ended(3000ms);
    ASSERT_TRUE(ended) << "still serving a line that hung up";
    EXPECT_TRUE(ended->find("was closed") != std::string::npos || ended->find("failed") != std::string::npos)
        << *ended;
    EXPECT_EQ(s.Bus().Total().requests, 4u);
    EXPECT_EQ(s.Bus().Counts().broadcasts, 1u);
}

} // namespace
