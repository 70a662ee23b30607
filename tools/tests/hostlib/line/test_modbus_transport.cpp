// The line transports against a scripted peer in the same process: on a pty
// (Modbus RTU), and on a loopback TCP socket (RTU frames over TCP, Modbus
// TCP). The silence before each request, the guard after a fault, one
// deadline for the whole reply, the stop flag, how each kind of reply is
// classified, and what becomes of a refused, dropped or silent connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "adu_framing.h"
#include "modbus_transport.h"
#include "setup_error.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using hostlib::Outcome;
using hostlib::Request;
using hostlib::RequestKind;

Request Read(int address, int count, int slave = -1)
{
    Request r;
    r.address = address;
    r.count = count;
    r.slave = slave;
    return r;
}

Request WriteOne(int address, uint16_t value)
{
    Request r;
    r.kind = RequestKind::WriteSingle;
    r.address = address;
    r.count = 1;
    r.values = {value};
    return r;
}

Request WriteMany(int address, std::vector<uint16_t> values)
{
    Request r;
    r.kind = RequestKind::WriteMultiple;
    r.address = address;
    r.count = static_cast<int>(values.size());
    r.values = std::move(values);
    return r;
}

// What the peer does with one request.
struct Step {
    Bytes reply;                       // nothing: no reply
    std::chrono::milliseconds delay{0}; // before the reply
    std::chrono::milliseconds drip{0};  // > 0: the reply one byte at a time, this far apart
    Bytes late;                        // sent `lateAfter` after the reply
    std::chrono::milliseconds lateAfter{1};
    bool hangUp = false;               // TCP: close the connection after the reply (or instead of it)
};

Step Answer(Bytes reply, std::chrono::milliseconds delay = 0ms)
{
    Step s;
    s.reply = std::move(reply);
    s.delay = delay;
    return s;
}
Step Drip(Bytes reply, std::chrono::milliseconds gap)
{
    Step s = Answer(std::move(reply));
    s.drip = gap;
    return s;
}
Step AndLate(Step s, Bytes late)
{
    s.late = std::move(late);
    return s;
}
Step AndHangUp(Step s)
{
    s.hangUp = true;
    return s;
}

// A slave that follows a script, one request at a time; on TCP it takes the
// next connection when one closes, and can greet each new connection with
// bytes (what a converter may keep from before).
class ScriptedPeer {
public:
    enum class Kind { Pty, RtuTcp, Mbap };

    explicit ScriptedPeer(Kind kind) : kind_(kind)
    {
        if (kind == Kind::Pty) {
            master_ = posix_openpt(O_RDWR | O_NOCTTY);
            if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
                throw std::runtime_error("no pty");
            }
            path_ = ptsname(master_);
            return;
        }
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("no listening socket");
        }
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedPeer()
    {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int fd : {master_, listen_, conn_, slave_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    const std::string& Path() const { return path_; }
    tools::HostPort Address() const { return {"127.0.0.1", std::to_string(port_)}; }

    void Serve(std::vector<Step> steps, Bytes greeting = {})
    {
        thread_ = std::thread([this, steps, greeting] {
            for (const auto& step : steps) {
                Bytes request;
                if (!Receive(request, greeting)) {
                    return;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                requests.push_back(request);
                arrived.push_back(Clock::now());
                Act(step);
            }
            // Keep the connection until the test is done with it.
            while (!done_) {
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    void Join()
    {
        done_ = true;
        thread_.join();
    }
    int Connections() const { return connections_; }

    // Writes bytes at once, outside the script. On a pty it returns once
    // they are in the other side's input queue (seen through a second
    // descriptor of that side), 2 s at most: a pty has no wire time, and the
    // kernel hands written bytes on a little later.
    // Returns the time just before the write.
    Clock::time_point SendNow(const Bytes& b)
    {
        const auto sent = Clock::now();
        Write(b);
        if (kind_ != Kind::Pty) {
            return sent;
        }
        if (slave_ < 0) {
            slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        }
        const auto due = Clock::now() + 2s;
        int queued = 0;
        while (slave_ >= 0 && Clock::now() < due && ioctl(slave_, FIONREAD, &queued) == 0 && queued == 0) {
            std::this_thread::sleep_for(1ms);
        }
        return sent;
    }

    std::vector<Bytes> requests;
    std::vector<Clock::time_point> arrived;
    std::vector<Clock::time_point> replied;

private:
    int Fd() const { return kind_ == Kind::Pty ? master_ : conn_; }

    bool Accept(const Bytes& greeting)
    {
        while (!done_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                conn_ = accept(listen_, nullptr, nullptr);
                ++connections_;
                Write(greeting);
                return conn_ >= 0;
            }
        }
        return false;
    }

    // One request: RTU 8 bytes, or 9 plus the byte count for function 16;
    // Modbus TCP the header and the length it gives.
    bool Receive(Bytes& frame, const Bytes& greeting)
    {
        const auto due = Clock::now() + 10s;
        while (Clock::now() < due && !done_) {
            if (kind_ != Kind::Pty && conn_ < 0 && !Accept(greeting)) {
                return false;
            }
            std::size_t want;
            if (kind_ == Kind::Mbap) {
                want = frame.size() >= 6 ? 6u + (frame[4] << 8 | frame[5]) : 7u;
            } else {
                want = frame.size() >= 7 && frame[1] == 0x10 ? 9u + frame[6] : 8u;
            }
            if (frame.size() >= want) {
                return true;
            }
            pollfd p{Fd(), POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                uint8_t buf[300];
                const ssize_t n = read(Fd(), buf, std::min<std::size_t>(sizeof buf, want - frame.size()));
                if (n > 0) {
                    frame.insert(frame.end(), buf, buf + n);
                } else if (kind_ != Kind::Pty) {
                    HangUp(); // the master closed: wait for the next connection
                    frame.clear();
                }
            }
        }
        return false;
    }

    void Act(const Step& step)
    {
        std::this_thread::sleep_for(step.delay);
        // The time just before the reply's (last) write: the master cannot
        // have seen the reply earlier, whatever the scheduler does after it.
        Clock::time_point sent = Clock::now();
        if (step.drip.count() > 0) {
            for (uint8_t b : step.reply) {
                sent = Clock::now();
                if (done_ || !Write({b})) {
                    return;
                }
                std::this_thread::sleep_for(step.drip);
            }
        } else {
            Write(step.reply);
        }
        replied.push_back(sent);
        if (!step.late.empty()) {
            std::this_thread::sleep_for(step.lateAfter);
            Write(step.late);
        }
        if (step.hangUp) {
            HangUp();
        }
    }

    void HangUp()
    {
        if (conn_ >= 0) {
            close(conn_);
            conn_ = -1;
        }
    }

    bool Write(const Bytes& b)
    {
        if (b.empty() || Fd() < 0) {
            return Fd() >= 0;
        }
        const ssize_t n = kind_ == Kind::Pty ? write(Fd(), b.data(), b.size())
                                             : send(Fd(), b.data(), b.size(), MSG_NOSIGNAL);
        return n == static_cast<ssize_t>(b.size());
    }

    Kind kind_;
    int master_ = -1;
    int slave_ = -1; // a pty's other side, opened to see its input queue
    int listen_ = -1;
    int conn_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::string path_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
};

Bytes Spoiled(Bytes frame)
{
    sim::Corrupt(frame, false);
    return frame;
}

// Read replies of the register values 1, 0x86A0 (at 0) and 0xFFFF, 0xFF9C (at 13).
const Bytes kReplyAt0 = tools::FrameRtu(1, {0x03, 4, 0, 1, 0x86, 0xA0});
const Bytes kReplyAt13 = tools::FrameRtu(1, {0x03, 4, 0xFF, 0xFF, 0xFF, 0x9C});

class RtuTransport : public testing::Test {
protected:
    // 1200 baud 8N1: 3.5 characters are 29.2 ms, long enough to measure.
    std::unique_ptr<hostlib::Transport> Open(int timeoutMs = 200, int guardMs = 100, int baud = 1200)
    {
        hostlib::RtuSettings s;
        s.port = peer.Path();
        s.framing.line.baud = baud;
        s.framing.timeoutMs = timeoutMs;
        s.framing.guardMs = guardMs;
        s.framing.quarantineMs = quarantineMs;
        s.framing.secondReplyMs = secondReplyMs;
        s.stop = &stop;
        return hostlib::OpenRtu(s);
    }
    std::atomic<bool> stop{false};
    int secondReplyMs = hostlib::kDefaultSecondReplyMs;
    // These tests are of the framing: a slave's late reply is awaited only
    // for its timeout, unless a test sets more.
    int quarantineMs = 0;
    ScriptedPeer peer{ScriptedPeer::Kind::Pty};
};

TEST_F(RtuTransport, KeepsTheSilenceAndDropsLateBytes)
{
    // After the first reply a stale frame follows; it must not pass for the
    // answer to the second request, which waits for the guard after it.
    peer.Serve({Answer(kReplyAt0), Answer(kReplyAt0), Answer(kReplyAt0)});
    auto t = Open(200, 100);
    Clock::time_point stray;
    for (int i = 0; i < 3; ++i) {
        const auto r = t->Execute(Read(0, 2));
        ASSERT_EQ(r.outcome, Outcome::Ok) << i << ": " << r.detail;
        EXPECT_EQ(r.words, (std::vector<uint16_t>{1, 0x86A0})) << i;
        if (i == 0) {
            stray = peer.SendNow(kReplyAt13);
        }
    }
    peer.Join();
    ASSERT_EQ(peer.requests.size(), 3u);
    EXPECT_EQ(peer.requests[0], tools::FrameRtu(1, {0x03, 0, 0, 0, 2}));
    EXPECT_GE(peer.arrived[1] - stray, 100ms) << "no guard after the stray frame";
    EXPECT_GE(peer.arrived[2] - peer.replied[1], 29ms) << "no silence before the request";
}

TEST_F(RtuTransport, ClassifiesReplies)
{
    const struct {
        const char* what;
        Request request;
        Bytes reply;
        Outcome outcome;
        std::vector<uint16_t> words;
        const char* detail;
    } cases[] = {
        {"read", Read(6, 1), tools::FrameRtu(1, {0x03, 2, 0x08, 0x99}), Outcome::Ok, {2201}, ""},
        {"no reply", Read(6, 1), {}, Outcome::Timeout, {}, "no reply within 100 ms"},
        {"bad CRC", Read(6, 1), Spoiled(tools::FrameRtu(1, {0x03, 2, 0x08, 0x99})), Outcome::BadFrame, {}, "bad CRC"},
        {"another slave", Read(6, 1), tools::FrameRtu(2, {0x03, 2, 0x08, 0x99}), Outcome::Timeout, {},
         "no reply within 100 ms (a reply from slave 2 came meanwhile)"},
        {"another slave, then the reply", Read(6, 1),
         [] {
             Bytes b = tools::FrameRtu(2, {0x03, 2, 0x01, 0x02});
             const Bytes own = tools::FrameRtu(1, {0x03, 2, 0x08, 0x99});
             b.insert(b.end(), own.begin(), own.end());
             return b;
         }(),
         Outcome::Ok, {2201}, ""},
        {"fewer registers", Read(0, 2), tools::FrameRtu(1, {0x03, 2, 0x08, 0x99}), Outcome::BadFrame, {},
         "reply with 1 registers to a read of 2"},
        {"other function", Read(6, 1), tools::FrameRtu(1, {0x04, 2, 0x08, 0x99}), Outcome::BadFrame, {},
         "reply of function 4 to function 3"},
        {"no such function", Read(6, 1), tools::FrameRtu(1, {0x41, 2, 0x08, 0x99}), Outcome::BadFrame, {},
         "unreadable reply (address 1, function 0x41)"},
        {"bytes after the reply", Read(6, 1),
         [] {
             Bytes b = tools::FrameRtu(1, {0x03, 2, 0x08, 0x99});
             b.push_back(0);
             return b;
         }(),
         Outcome::BadFrame, {}, "1 bytes after a reply of 7"},
        {"exception", Read(17, 1), tools::FrameRtu(1, {0x83, 2}), Outcome::Exception, {},
         "exception 2: illegal data address"},
        {"single write echo", WriteOne(507, 2), tools::FrameRtu(1, {0x06, 0x01, 0xFB, 0, 2}), Outcome::Ok, {2}, ""},
        {"single write, other echo", WriteOne(507, 2), tools::FrameRtu(1, {0x06, 0x01, 0xFB, 0, 5}), Outcome::Ok,
         {5}, ""},
        {"multiple write", WriteMany(500, {0x10, 0x20}), tools::FrameRtu(1, {0x10, 0x01, 0xF4, 0, 2}), Outcome::Ok,
         {16, 2}, ""},
        {"write exception", WriteOne(17, 1), tools::FrameRtu(1, {0x86, 2}), Outcome::Exception, {},
         "exception 2: illegal data address"},
        {"write, bad CRC", WriteOne(507, 2), Spoiled(tools::FrameRtu(1, {0x06, 0x01, 0xFB, 0, 2})),
         Outcome::BadFrame, {}, "bad CRC"},
        {"write answered by another slave", WriteOne(507, 2), tools::FrameRtu(3, {0x06, 0x01, 0xFB, 0, 2}),
         Outcome::Timeout, {}, "no reply within 100 ms (a reply from slave 3 came meanwhile)"},
        {"request to slave 5", Read(6, 1, 5), tools::FrameRtu(5, {0x03, 2, 0x08, 0x99}), Outcome::Ok, {2201}, ""},
    };
    std::vector<Step> steps;
    for (const auto& c : cases) {
        steps.push_back(Answer(c.reply));
    }
    peer.Serve(steps);
    auto t = Open(100, 20);
    for (const auto& c : cases) {
        const auto r = t->Execute(c.request);
        EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << r.detail;
        EXPECT_EQ(r.words, c.words) << c.what;
        EXPECT_NE(r.detail.find(c.detail), std::string::npos) << c.what << ": " << r.detail;
    }
    peer.Join();
    ASSERT_EQ(peer.requests.size(), std::size(cases));
    EXPECT_EQ(peer.requests.back()[0], 5) << "the request's own slave address";
}

TEST_F(RtuTransport, LateReplyFallsIntoTheGuardAndIsNotTakenForTheNextAnswer)
{
    // The first request is answered 150 ms after its 100 ms timeout, with a
    // reply shaped like the second request's; the guard (300 ms) swallows it.
    peer.Serve({Answer(kReplyAt13, 250ms), Answer(kReplyAt0)});
    auto t = Open(100, 300);
    const auto first = t->Execute(Read(13, 2));
    EXPECT_EQ(first.outcome, Outcome::Timeout) << first.detail;
    const auto second = t->Execute(Read(0, 2));
    ASSERT_EQ(second.outcome, Outcome::Ok) << second.detail;
    EXPECT_EQ(second.words, (std::vector<uint16_t>{1, 0x86A0}));
    peer.Join();
    ASSERT_EQ(peer.arrived.size(), 2u);
    EXPECT_GE(peer.arrived[1] - peer.replied[0], 300ms) << "sent before the line was quiet for the guard";
}

// Between requests a late reply of one slave, settled by the ledger, costs
// another slave only the silence after it; one of the slave about to be
// asked keeps the guard.
TEST_F(RtuTransport, LateReplyOfAnotherSlaveCostsOnlyTheSilence)
{
    quarantineMs = 5000;
    const Bytes reply1 = tools::FrameRtu(1, {0x03, 4, 0, 1, 0x86, 0xA0});
    const Bytes reply2 = tools::FrameRtu(2, {0x03, 4, 0, 2, 0x86, 0xA0});
    // 300 baud: the silence is about 120 ms, so that a reply 150 ms after
    // its request (50 ms past the timeout) comes while the line settles.
    peer.Serve({Answer(reply1, 150ms), Answer(reply2), Answer(reply2, 150ms), Answer(reply2)});
    auto t = Open(100, 1500, 300);
    EXPECT_EQ(t->Execute(Read(0, 2, 1)).outcome, Outcome::Timeout);
    const auto other = t->Execute(Read(0, 2, 2));
    ASSERT_EQ(other.outcome, Outcome::Ok) << other.detail;
    EXPECT_EQ(other.words, (std::vector<uint16_t>{2, 0x86A0}));
    EXPECT_EQ(t->Execute(Read(0, 2, 2)).outcome, Outcome::Timeout);
    const auto same = t->Execute(Read(0, 2, 2));
    ASSERT_EQ(same.outcome, Outcome::Ok) << same.detail;
    EXPECT_EQ(same.words, (std::vector<uint16_t>{2, 0x86A0}));
    peer.Join();
    ASSERT_EQ(peer.arrived.size(), 4u);
    EXPECT_GE(peer.arrived[1] - peer.replied[0], 100ms) << "no silence after the late reply";
    EXPECT_LT(peer.arrived[1] - peer.replied[0], 1000ms) << "slave 2 waited for the guard after slave 1's late reply";
    EXPECT_GE(peer.arrived[3] - peer.replied[2], 1500ms) << "slave 2 asked again before the guard after its late reply";
}

// A second device at slave 1 answers only the round's last request. Its
// copy of the reply is caught however the line goes on: listened for after
// the round, in the silence before a request to slave 2, in slave 2's
// exchange before its reply; and a reply of slave 2 that comes spoiled to a
// request sent within the window may be one that collided with it.
TEST_F(RtuTransport, SecondReplyWithinTheWindowSpoilsTheHeldRound)
{
    const Bytes reply1 = tools::FrameRtu(1, {0x03, 4, 0, 1, 0x86, 0xA0});
    const Bytes reply2 = tools::FrameRtu(2, {0x03, 4, 0, 2, 0x86, 0xA0});
    const auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    enum class Next { Nothing, Silence, Exchange, Spoiled };
    const struct {
        const char* what;
        Next next;
        Step step2;     // slave 2's answer
        const char* doubt;
    } cases[] = {
        {"nothing next", Next::Nothing, {}, "slave 1: two devices answer (a second reply "},
        {"in the silence", Next::Silence, Answer(reply2), "slave 1: two devices answer (a second reply "},
        {"in the next exchange", Next::Exchange, Answer(join(reply1, reply2)),
         "slave 1: two devices answer (a second reply "},
        {"a spoiled reply next", Next::Spoiled, Answer(Spoiled(reply2)),
         "a second device may have answered: a reply of slave 2 "},
    };
    // A wide window: a test thread held up by the load still sends its
    // next request within it.
    secondReplyMs = 250;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer line(ScriptedPeer::Kind::Pty);
        line.Serve({Answer(reply1), c.step2});
        hostlib::RtuSettings s;
        s.port = line.Path();
        s.framing.line.baud = 9600;
        s.framing.timeoutMs = 2000;
        s.framing.guardMs = 50;
        s.framing.quarantineMs = 0;
        s.framing.secondReplyMs = secondReplyMs;
        s.stop = &stop;
        auto t = hostlib::OpenRtu(s);
        t->RoundBegins(1);
        ASSERT_EQ(t->Execute(Read(0, 2, 1)).outcome, Outcome::Ok);
        if (c.next == Next::Nothing || c.next == Next::Silence) {
            line.SendNow(reply1);
        }
        if (c.next != Next::Nothing) {
            t->RoundBegins(2);
            const auto r = t->Execute(Read(0, 2, 2));
            EXPECT_EQ(r.outcome, c.next == Next::Spoiled ? Outcome::BadFrame : Outcome::Ok) << r.detail;
        }
        const std::string doubt = t->RoundDoubt(1);
        EXPECT_EQ(doubt.rfind(c.doubt, 0), 0u) << doubt;
        line.Join();
    }
}

// Once the next exchange has read the line through the window past slave
// 1's last reply, its round's verdict needs no listening: a frame of slave 1
// that came after the window (and is still unread) does not hold or spoil
// it. It is caught in slave 1's next round instead.
TEST_F(RtuTransport, NextExchangeThatCoversTheWindowLeavesNothingToListenFor)
{
    const Bytes reply1 = tools::FrameRtu(1, {0x03, 4, 0, 1, 0x86, 0xA0});
    const Bytes reply2 = tools::FrameRtu(2, {0x03, 4, 0, 2, 0x86, 0xA0});
    // Slave 2 answers 150 ms after its request, well past the 40 ms window.
    peer.Serve({Answer(reply1), Answer(reply2, 150ms), Answer(reply1)});
    auto t = Open(2000, 50, 9600);
    t->RoundBegins(1);
    ASSERT_EQ(t->Execute(Read(0, 2, 1)).outcome, Outcome::Ok);
    t->RoundBegins(2);
    ASSERT_EQ(t->Execute(Read(0, 2, 2)).outcome, Outcome::Ok);
    peer.SendNow(reply1);
    EXPECT_EQ(t->RoundDoubt(1), "") << "the window was listened to again";
    t->RoundBegins(1);
    ASSERT_EQ(t->Execute(Read(0, 2, 1)).outcome, Outcome::Ok);
    const std::string next = t->RoundDoubt(1);
    EXPECT_EQ(next.rfind("slave 1: two devices answer (a second reply ", 0), 0u) << next;
    peer.Join();
}

TEST_F(RtuTransport, LineThatNeverFallsSilentFailsTheRequest)
{
    // Noise for 3 s, a byte every 10 ms.
    peer.Serve({Drip(Bytes(300, 0xFF), 10ms)});
    auto t = Open(100, 100);
    EXPECT_EQ(t->Execute(Read(0, 2)).outcome, Outcome::BadFrame);
    const auto start = Clock::now();
    const auto r = t->Execute(Read(0, 2));
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_NE(r.detail.find("the line is not quiet"), std::string::npos) << r.detail;
    EXPECT_LT(Clock::now() - start, 1500ms);
    peer.Join();
    EXPECT_EQ(peer.requests.size(), 1u) << "a request was sent into the noise";
}

TEST_F(RtuTransport, TimeoutBoundsTheWholeReply)
{
    // A valid header, then a byte every 60 ms: the reply would take 420 ms.
    peer.Serve({Drip(kReplyAt0, 60ms)});
    auto t = Open(200, 0);
    const auto start = Clock::now();
    const auto r = t->Execute(Read(0, 2));
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.outcome, Outcome::Timeout) << r.detail;
    EXPECT_NE(r.detail.find("reply incomplete after 200 ms"), std::string::npos) << r.detail;
    EXPECT_LT(took, 350ms);
}

TEST_F(RtuTransport, StopEndsTheWaitMidReply)
{
    peer.Serve({Drip(kReplyAt0, 400ms)});
    auto t = Open(5000, 0);
    std::thread stopper([this] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    const auto start = Clock::now();
    const auto r = t->Execute(Read(0, 2));
    const auto took = Clock::now() - start;
    stopper.join();
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_EQ(r.detail, "interrupted");
    EXPECT_LT(took, 700ms);
}

TEST(RtuTransportSetup, MissingPortIsASetupError)
{
    hostlib::RtuSettings s;
    s.port = "/nonexistent/tty";
    EXPECT_THROW(hostlib::OpenRtu(s), hostlib::SetupError);
}

class RtuOverTcp : public testing::Test {
protected:
    std::unique_ptr<hostlib::Transport> Open(int timeoutMs = 200, int guardMs = 100)
    {
        hostlib::RtuOverTcpSettings s;
        s.endpoint.address = peer.Address();
        s.endpoint.reconnectMinMs = 50;
        s.framing.line.baud = 9600;
        s.framing.timeoutMs = timeoutMs;
        s.framing.guardMs = guardMs;
        s.framing.quarantineMs = quarantineMs;
        s.stop = &stop;
        return hostlib::OpenRtuOverTcp(s);
    }
    std::atomic<bool> stop{false};
    int quarantineMs = 0;
    ScriptedPeer peer{ScriptedPeer::Kind::RtuTcp};
};

TEST_F(RtuOverTcp, SameFramingAndChecksAsTheSerialLine)
{
    peer.Serve({Answer(kReplyAt0), Answer(tools::FrameRtu(2, {0x03, 4, 0, 1, 0x86, 0xA0})), Answer(Spoiled(kReplyAt0)),
                Answer(kReplyAt0)});
    auto t = Open();
    const auto ok = t->Execute(Read(0, 2));
    ASSERT_EQ(ok.outcome, Outcome::Ok) << ok.detail;
    EXPECT_EQ(ok.words, (std::vector<uint16_t>{1, 0x86A0}));
    const auto other = t->Execute(Read(0, 2));
    EXPECT_EQ(other.outcome, Outcome::Timeout);
    EXPECT_EQ(other.detail, "no reply within 200 ms (a reply from slave 2 came meanwhile)");
    const auto crc = t->Execute(Read(0, 2));
    EXPECT_EQ(crc.outcome, Outcome::BadFrame);
    EXPECT_EQ(crc.detail, "bad CRC");
    EXPECT_EQ(t->Execute(Read(0, 2)).outcome, Outcome::Ok);
    EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(RtuOverTcp, DroppedConnectionFailsTheRequestAndTheNextOneReconnects)
{
    // The converter hangs up halfway through a reply, and greets the new
    // connection with what it kept from the old one: no reply to anything.
    const Bytes half(kReplyAt13.begin(), kReplyAt13.begin() + 4);
    peer.Serve({AndHangUp(Answer(half)), Answer(kReplyAt0)}, kReplyAt13);
    auto t = Open(300, 150);
    const auto lost = t->Execute(Read(13, 2));
    EXPECT_EQ(lost.outcome, Outcome::Failed) << lost.detail;
    EXPECT_NE(lost.detail.find("closed by the other end"), std::string::npos) << lost.detail;
    const auto again = t->Execute(Read(0, 2));
    ASSERT_EQ(again.outcome, Outcome::Ok) << again.detail;
    EXPECT_EQ(again.words, (std::vector<uint16_t>{1, 0x86A0}));
    EXPECT_EQ(peer.Connections(), 2);
}

TEST_F(RtuOverTcp, ConverterThatNeverAnswersIsATimeout)
{
    peer.Serve({Answer({}), Answer({})});
    auto t = Open(150, 0);
    for (int i = 0; i < 2; ++i) {
        const auto start = Clock::now();
        const auto r = t->Execute(Read(0, 2));
        EXPECT_EQ(r.outcome, Outcome::Timeout) << r.detail;
        EXPECT_LT(Clock::now() - start, 400ms);
    }
}

TEST(RtuOverTcpSetup, RefusedAndUnresolvableAreSetupErrorsThatSaySo)
{
    const struct {
        tools::HostPort address;
        std::string reason;
    } cases[] = {
        {{"127.0.0.1", "1"}, "cannot connect to 127.0.0.1:1: Connection refused"},
        {{"no-such-host.invalid", "502"}, "cannot resolve no-such-host.invalid"},
    };
    for (const auto& c : cases) {
        hostlib::RtuOverTcpSettings s;
        s.endpoint.address = c.address;
        try {
            hostlib::OpenRtuOverTcp(s);
            ADD_FAILURE() << c.reason << ": connected";
        } catch (const hostlib::SetupError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(RtuOverTcpSetup, WithoutConnectingAtStartRequestsFailUntilTheConverterIsThere)
{
    hostlib::RtuOverTcpSettings s;
    s.endpoint.address = {"127.0.0.1", "1"};
    s.endpoint.connectNow = false;
    s.endpoint.reconnectMinMs = 200;
    auto t = hostlib::OpenRtuOverTcp(s);
    const auto first = t->Execute(Read(0, 2));
    EXPECT_EQ(first.outcome, Outcome::Failed);
    EXPECT_NE(first.detail.find("Connection refused"), std::string::npos) << first.detail;
    // The next attempt comes after the back-off, not at once.
    const auto start = Clock::now();
    const auto second = t->Execute(Read(0, 2));
    EXPECT_EQ(second.outcome, Outcome::Failed);
    EXPECT_GE(Clock::now() - start, 190ms);
}

class ModbusTcp : public testing::Test {
protected:
    std::unique_ptr<hostlib::Transport> Open(int timeoutMs = 200)
    {
        hostlib::ModbusTcpSettings s;
        s.endpoint.address = peer.Address();
        s.endpoint.reconnectMinMs = 50;
        s.timeoutMs = timeoutMs;
        s.stop = &stop;
        return hostlib::OpenModbusTcp(s);
    }
    std::atomic<bool> stop{false};
    ScriptedPeer peer{ScriptedPeer::Kind::Mbap};
};

TEST_F(ModbusTcp, OtherTransactionsAreSkippedAndTheDeadlineCoversTheWholeReply)
{
    // Transaction ids go 1, 2, 3, ...
    const Bytes pdu{0x03, 4, 0, 1, 0x86, 0xA0};
    const Step stale = AndLate(Answer(tools::FrameTcp(7, 1, {0x03, 4, 0xFF, 0xFF, 0xFF, 0x9C})), tools::FrameTcp(1, 1, pdu));
    peer.Serve({stale, Answer(tools::FrameTcp(9, 1, pdu)), Drip(tools::FrameTcp(3, 1, pdu), 50ms),
                Answer(tools::FrameTcp(4, 1, pdu))});
    auto t = Open(150);
    const auto skipped = t->Execute(Read(0, 2));
    ASSERT_EQ(skipped.outcome, Outcome::Ok) << skipped.detail;
    EXPECT_EQ(skipped.words, (std::vector<uint16_t>{1, 0x86A0}));
    const auto other = t->Execute(Read(0, 2));
    EXPECT_EQ(other.outcome, Outcome::BadFrame);
    EXPECT_EQ(other.detail, "reply to another transaction (id 9, expected 2)");
    const auto start = Clock::now();
    const auto slow = t->Execute(Read(0, 2));
    EXPECT_EQ(slow.outcome, Outcome::Timeout) << slow.detail;
    // The whole reply would take 600 ms to drip in; the deadline of 150 ms
    // covers all of it, not each byte.
    EXPECT_LT(Clock::now() - start, 500ms);
    // The stream was out of step: a new connection carries the next request.
    const auto next = t->Execute(Read(0, 2));
    EXPECT_EQ(next.outcome, Outcome::Ok) << next.detail;
    EXPECT_EQ(peer.Connections(), 2);
}

} // namespace
