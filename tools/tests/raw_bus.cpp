// raw_bus: a line of several Modbus RTU slaves in raw bytes, for the
// end-to-end tests of the collector's line guard. Each slave serves the
// registers of its own profile (bus_profile.h). Replies are sent on a
// schedule, so that a late one arrives while the master has gone on to other
// requests, as on a real line:
//
//   raw_bus (--pty | --rtu-tcp HOST:PORT) --slaves 1,2,3,4
//           [--late SLAVE:MS:EVERY]  every EVERY-th request to SLAVE answered MS late
//           [--twin SLAVE:MS[:REGISTER]]  a second device at SLAVE: every reply again MS
//                                    later (only those to reads that start at REGISTER)
//           [--foreign SLAVE:EVERY]  every EVERY-th request to SLAVE answered with the
//                                    next slave's address (the reply of that slave's registers)
//
// It prints "serving on WHERE" on standard error when ready, and
// "requests N, late N, twins N, foreign N" when it ends on SIGTERM.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "adu_framing.h"
#include "bus_profile.h"
#include "byte_slave.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Usage(const std::string& why) { e2e::Usage("raw_bus", why); }

std::vector<long> Numbers(const std::string& text, char sep)
{
    std::vector<long> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto end = text.find(sep, pos);
        const std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        char* stop = nullptr;
        out.push_back(std::strtol(item.c_str(), &stop, 10));
        if (item.empty() || *stop != '\0') {
            Usage("bad number list " + text);
        }
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    return out;
}

struct Slave {
    std::map<int, int> registers;
    long requests = 0;
    long lateMs = 0, lateEvery = 0;
    long twinMs = -1;
    long twinRegister = -1; // -1: any
    long foreignEvery = 0;
};

struct Options {
    bool pty = true;
    std::string where;
    std::map<int, Slave> slaves;
};

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage(a + " needs a value");
            }
            return argv[++i];
        };
        const auto slave = [&o](long n) -> Slave& {
            if (o.slaves.count(static_cast<int>(n)) == 0) {
                Usage("no slave " + std::to_string(n) + " (give --slaves first)");
            }
            return o.slaves[static_cast<int>(n)];
        };
        if (a == "--pty") {
            o.pty = true;
        } else if (a == "--rtu-tcp") {
            o.pty = false;
            o.where = value();
        } else if (a == "--slaves") {
            for (long n : Numbers(value(), ',')) {
                o.slaves[static_cast<int>(n)].registers = e2e::BusProfile(static_cast<int>(n));
            }
        } else if (a == "--late") {
            const auto v = Numbers(value(), ':');
            if (v.size() != 3 || v[2] < 1) {
                Usage("--late SLAVE:MS:EVERY");
            }
            slave(v[0]).lateMs = v[1];
            slave(v[0]).lateEvery = v[2];
        } else if (a == "--twin") {
            const auto v = Numbers(value(), ':');
            if (v.size() != 2 && v.size() != 3) {
                Usage("--twin SLAVE:MS[:REGISTER]");
            }
            slave(v[0]).twinMs = v[1];
            slave(v[0]).twinRegister = v.size() == 3 ? v[2] : -1;
        } else if (a == "--foreign") {
            const auto v = Numbers(value(), ':');
            if (v.size() != 2 || v[1] < 1) {
                Usage("--foreign SLAVE:EVERY");
            }
            slave(v[0]).foreignEvery = v[1];
        } else {
            Usage("unknown option " + a);
        }
    }
    if (o.slaves.empty()) {
        Usage("--slaves is needed");
    }
    return o;
}

class Bus : public e2e::ByteSlave {
public:
    explicit Bus(Options o) : ByteSlave("raw_bus", o.pty ? "" : o.where), o_(std::move(o)) {}

private:
    struct Queued {
        Clock::time_point due;
        Bytes bytes;
    };

    // Sends the replies that are due; waits no longer than to the next.
    int Due(int fd) override
    {
        (void)fd;
        SendDue();
        if (queue_.empty()) {
            return 20;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(queue_.front().due - Clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, 20));
    }

    void Dropped() override { queue_.clear(); }

    std::string Summary() const override
    {
        return "requests " + std::to_string(requests_) + ", late " + std::to_string(late_) + ", twins " +
               std::to_string(twins_) + ", foreign " + std::to_string(foreign_);
    }

    // Whole read requests (function 03, 8 bytes); a bad CRC loses a byte.
    void Received(Bytes& in) override
    {
        while (in.size() >= 8) {
            if (!tools::RtuCrcHolds(in.data(), 8)) {
                in.erase(in.begin());
                continue;
            }
            Serve(in[0], in[1], in[2] << 8 | in[3], in[4] << 8 | in[5]);
            in.erase(in.begin(), in.begin() + 8);
        }
    }

    static Bytes Pdu(const Slave& s, int function, int address, int count)
    {
        Bytes pdu{static_cast<uint8_t>(function), static_cast<uint8_t>(2 * count)};
        for (int a = address; a < address + count; ++a) {
            const auto it = s.registers.find(a);
            if (it == s.registers.end()) {
                return {static_cast<uint8_t>(function | 0x80), 2};
            }
            pdu.push_back(static_cast<uint8_t>(it->second >> 8));
            pdu.push_back(static_cast<uint8_t>(it->second & 0xFF));
        }
        return pdu;
    }

    void Serve(int address, int function, int first, int count)
    {
        ++requests_;
        const auto it = o_.slaves.find(address);
        if (it == o_.slaves.end()) {
            return; // no such slave on the line
        }
        Slave& s = it->second;
        ++s.requests;
        const auto now = Clock::now();
        int from = address;
        const Slave* answering = &s;
        if (s.foreignEvery > 0 && s.requests % s.foreignEvery == 0) {
            auto next = std::next(it);
            if (next == o_.slaves.end()) {
                next = o_.slaves.begin();
            }
            from = next->first;
            answering = &next->second;
            ++foreign_;
        }
        const Bytes frame = tools::FrameRtu(static_cast<uint8_t>(from), Pdu(*answering, function, first, count));
        auto due = now;
        if (s.lateEvery > 0 && s.requests % s.lateEvery == 0) {
            due += std::chrono::milliseconds(s.lateMs);
            ++late_;
        }
        Push(due, frame);
        if (s.twinMs >= 0 && (s.twinRegister < 0 || s.twinRegister == first)) {
            Push(due + std::chrono::milliseconds(s.twinMs), frame);
            ++twins_;
        }
    }

    void Push(Clock::time_point due, Bytes bytes)
    {
        const auto at = std::upper_bound(queue_.begin(), queue_.end(), due,
                                         [](Clock::time_point t, const Queued& d) { return t < d.due; });
        queue_.insert(at, Queued{due, std::move(bytes)});
    }

    void SendDue()
    {
        const auto now = Clock::now();
        while (!queue_.empty() && queue_.front().due <= now) {
            const Bytes& b = queue_.front().bytes;
            Send(b.data(), b.size());
            queue_.erase(queue_.begin());
        }
    }

    Options o_;
    std::vector<Queued> queue_; // by due time
    long requests_ = 0, late_ = 0, twins_ = 0, foreign_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    Options o = Parse(argc, argv);
    e2e::ByteSlave::HandleStopSignals();
    Bus bus(std::move(o));
    bus.Run();
    return 0;
}
