// The RTU transport against a scripted slave on the other end of a pty: the
// 3.5-character silence before each request, late bytes discarded, and how
// each kind of reply is classified.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "adu_framing.h"
#include "modbus_transport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using hostlib::Outcome;
using hostlib::Request;
using hostlib::RequestKind;

// What the slave does with one request: the bytes it sends back (nothing:
// no reply), and bytes sent a little after, as a reply arriving too late.
struct Step {
    Bytes reply;
    Bytes late;
};

// Scripted slave on the controlling end of a pty; the transport opens the other end through
// Path(). A thread answers one request per step and fills the public vectors without a lock, so a
// test reads them only after Join().
class PtySlave {
public:
    PtySlave()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("no pty");
        }
        path_ = ptsname(master_);
    }
    ~PtySlave()
    {
        // A test that ends early has not joined the thread, and destroying a joinable std::thread
        // ends the program. The thread still uses master_, so it is joined before the close.
        if (thread_.joinable()) {
            thread_.join();
        }
        close(master_);
    }
    const std::string& Path() const { return path_; }

    void Serve(std::vector<Step> steps)
    {
        thread_ = std::thread([this, steps] {
            for (const auto& step : steps) {
                Bytes request;
                // With no whole request for 3 s the thread gives up, so Join() returns and the
                // count of requests shows what was missed.
                if (!ReadFrame(request)) {
                    return;
                }
                requests.push_back(request);
                arrived.push_back(Clock::now());
                Write(step.reply);
                // Taken before the late bytes go out: the silence is measured from the end of the
                // reply.
                replied.push_back(Clock::now());
                if (!step.late.empty()) {
                    std::this_thread::sleep_for(1ms);
                    Write(step.late);
                }
            }
        });
    }
    void Join() { thread_.join(); }

    std::vector<Bytes> requests;
    std::vector<Clock::time_point> arrived;
    std::vector<Clock::time_point> replied;

private:
    // One request: 8 bytes, or 9 plus the byte count for function 16.
    bool ReadFrame(Bytes& frame)
    {
        const auto due = Clock::now() + 3s;
        while (Clock::now() < due) {
            // A function 16 request has seven bytes up to and including the byte count, then the
            // data and two bytes of CRC: two registers make 9 + 4 = 13. Until the count has
            // arrived, 8 is assumed.
            const std::size_t want = frame.size() >= 7 && frame[1] == 0x10 ? 9u + frame[6] : 8u;
            if (frame.size() >= want) {
                return true;
            }
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                uint8_t buf[64];
                // Reads no further than this frame, so that bytes of a following request stay in
                // the pty for the next step.
                const ssize_t n = read(master_, buf, std::min<std::size_t>(sizeof buf, want - frame.size()));
                if (n > 0) {
                    frame.insert(frame.end(), buf, buf + n);
                }
            }
        }
        return false;
    }
    void Write(const Bytes& b)
    {
        if (!b.empty() && write(master_, b.data(), b.size()) != static_cast<ssize_t>(b.size())) {
            ADD_FAILURE() << "write to the pty failed";
        }
    }

    int master_ = -1;
    std::string path_;
    std::thread thread_;
};

Bytes Spoiled(Bytes frame)
{
    sim::Corrupt(frame, false);
    return frame;
}

class RtuTransport : public testing::Test {
protected:
    // 1200 baud 8N1: 3.5 characters are 29.2 ms, long enough to measure.
    std::unique_ptr<hostlib::ModbusTransport> Open(int timeoutMs = 200)
    {
        hostlib::ModbusTransport::RtuSettings s;
        s.port = slave.Path();
        s.line.baud = 1200;
        s.slave = 1;
        return hostlib::ModbusTransport::Rtu(s, timeoutMs);
    }
    // Outlives the transport, which is a local of the test body, so the port is closed before the
    // pty's controlling end.
    PtySlave slave;
};

TEST_F(RtuTransport, KeepsTheSilenceAndDropsLateBytes)
{
    const Bytes reply = sim::FrameRtu(1, {0x03, 4, 0, 1, 0x86, 0xA0});
    // After the first reply a stale frame follows; it must not pass for the
    // answer to the second request.
    slave.Serve({{reply, sim::FrameRtu(1, {0x03, 4, 0xDE, 0xAD, 0xBE, 0xEF})}, {reply, {}}, {reply, {}}});
    auto t = Open();
    for (int i = 0; i < 3; ++i) {
        const auto r = t->Execute(Request{RequestKind::Read, 0, 2, {}});
        ASSERT_EQ(r.outcome, Outcome::Ok) << i << ": " << r.detail;
        EXPECT_EQ(r.words, (std::vector<uint16_t>{1, 0x86A0})) << i;
    }
    slave.Join();
    ASSERT_EQ(slave.requests.size(), 3u);
    EXPECT_EQ(slave.requests[0], sim::FrameRtu(1, {0x03, 0, 0, 0, 2}));
    for (std::size_t i = 1; i < slave.arrived.size(); ++i) {
        // 35 bits at 1200 baud last 29.17 ms, rounded down here. The first request has no reply
        // before it to measure from, so the loop starts at 1.
        EXPECT_GE(slave.arrived[i] - slave.replied[i - 1], 29ms) << "request " << i;
    }
}

TEST_F(RtuTransport, ClassifiesReplies)
{
    // 0x83 and 0x86 are functions 3 and 6 with the top bit set, the Modbus mark of an exception,
    // and 0x0899 is 2201. An echo that differs from the value written is still Ok; the words give
    // the 5 that came back, not the 2 sent, so the caller can tell. A wrong CRC and a foreign
    // slave address both count as a bad frame.
    const struct {
        const char* what;
        Request request;
        Bytes reply;
        Outcome outcome;
        std::vector<uint16_t> words;
    } cases[] = {
        {"read", {RequestKind::Read, 6, 1, {}}, sim::FrameRtu(1, {0x03, 2, 0x08, 0x99}), Outcome::Ok, {2201}},
        {"no reply", {RequestKind::Read, 6, 1, {}}, {}, Outcome::Timeout, {}},
        {"bad CRC", {RequestKind::Read, 6, 1, {}}, Spoiled(sim::FrameRtu(1, {0x03, 2, 0x08, 0x99})),
         Outcome::BadFrame, {}},
        {"another slave", {RequestKind::Read, 6, 1, {}}, sim::FrameRtu(2, {0x03, 2, 0x08, 0x99}), Outcome::BadFrame,
         {}},
        {"exception", {RequestKind::Read, 17, 1, {}}, sim::FrameRtu(1, {0x83, 2}), Outcome::Exception, {}},
        {"single write echo", {RequestKind::WriteSingle, 507, 1, {2}}, sim::FrameRtu(1, {0x06, 0x01, 0xFB, 0, 2}),
         Outcome::Ok, {2}},
        {"single write, other echo", {RequestKind::WriteSingle, 507, 1, {2}},
         sim::FrameRtu(1, {0x06, 0x01, 0xFB, 0, 5}), Outcome::Ok, {5}},
        {"multiple write", {RequestKind::WriteMultiple, 500, 2, {0x10, 0x20}},
         sim::FrameRtu(1, {0x10, 0x01, 0xF4, 0, 2}), Outcome::Ok, {16, 2}},
        {"write exception", {RequestKind::WriteSingle, 17, 1, {1}}, sim::FrameRtu(1, {0x86, 2}), Outcome::Exception,
         {}},
        {"write, bad CRC", {RequestKind::WriteSingle, 507, 1, {2}},
         Spoiled(sim::FrameRtu(1, {0x06, 0x01, 0xFB, 0, 2})), Outcome::BadFrame, {}},
        {"write answered by another slave", {RequestKind::WriteSingle, 507, 1, {2}},
         sim::FrameRtu(3, {0x06, 0x01, 0xFB, 0, 2}), Outcome::BadFrame, {}},
    };
    std::vector<Step> steps;
    for (const auto& c : cases) {
        // One step for each case, in the same order; the empty reply writes nothing and leaves the
        // transport to run into its timeout.
        steps.push_back({c.reply, {}});
    }
    slave.Serve(steps);
    auto t = Open(100);
    for (const auto& c : cases) {
        const auto r = t->Execute(c.request);
        EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << r.detail;
        EXPECT_EQ(r.words, c.words) << c.what;
    }
    slave.Join();
    // One request for each case: neither a timeout nor a bad frame made the transport send again.
    EXPECT_EQ(slave.requests.size(), std::size(cases));
}

TEST(RtuTransportSetup, MissingPortIsASetupError)
{
    hostlib::ModbusTransport::RtuSettings s;
    s.port = "/nonexistent/tty";
    // The port is opened by Rtu() itself, so the failure shows before a request is made.
    EXPECT_THROW(hostlib::ModbusTransport::Rtu(s, 100), std::runtime_error);
}

} // namespace
