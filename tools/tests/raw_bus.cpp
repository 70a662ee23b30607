// raw_bus: a line of several Modbus RTU slaves in raw bytes, for the
// end-to-end tests of the collector's line guard. Each slave serves the
// registers of its own profile (bus_profile.h). Replies are sent on a
// schedule, so that a late one arrives while the master has gone on to other
// requests, as on a real line:
//
//   raw_bus (--pty | --rtu-tcp HOST:PORT) --slaves 1,2,3,4
//           [--late SLAVE:MS:EVERY]  every EVERY-th request to SLAVE answered MS late
//           [--twin SLAVE:MS]        a second device at SLAVE: every reply again MS later
//           [--foreign SLAVE:EVERY]  every EVERY-th request to SLAVE answered with the
//                                    next slave's address (the reply of that slave's registers)
//
// It prints "serving on WHERE" on standard error when ready, and
// "requests N, late N, twins N, foreign N" when it ends on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "adu_framing.h"
#include "bus_profile.h"
#include "slave_endpoint.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
extern "C" void OnStop(int) { g_stop = true; }

[[noreturn]] void Usage(const std::string& why)
{
    std::fprintf(stderr, "raw_bus: %s\n", why.c_str());
    std::exit(2);
}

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
            if (v.size() != 2) {
                Usage("--twin SLAVE:MS");
            }
            slave(v[0]).twinMs = v[1];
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

class Bus {
public:
    explicit Bus(Options o) : o_(std::move(o)), end_("raw_bus", o_.pty ? "" : o_.where)
    {
        std::fprintf(stderr, "serving on %s\n", end_.Where().c_str());
        std::fflush(stderr);
    }

    void Run()
    {
        Bytes in;
        while (!g_stop) {
            const int fd = end_.Fd();
            if (fd < 0) {
                continue;
            }
            SendDue(fd);
            int wait = 20;
            if (!queue_.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(queue_.front().due - Clock::now());
                wait = static_cast<int>(std::clamp<long long>(left.count(), 0, 20));
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, wait) <= 0) {
                continue;
            }
            uint8_t buf[512];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                if (!o_.pty) {
                    end_.Close();
                    in.clear();
                    queue_.clear();
                }
                continue;
            }
            in.insert(in.end(), buf, buf + n);
            Take(in);
        }
        std::fprintf(stderr, "requests %ld, late %ld, twins %ld, foreign %ld\n", requests_, late_, twins_, foreign_);
    }

private:
    struct Due {
        Clock::time_point due;
        Bytes bytes;
    };

    // Whole read requests (function 03, 8 bytes); a bad CRC loses a byte.
    void Take(Bytes& in)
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
        if (s.twinMs >= 0) {
            Push(due + std::chrono::milliseconds(s.twinMs), frame);
            ++twins_;
        }
    }

    void Push(Clock::time_point due, Bytes bytes)
    {
        const auto at = std::upper_bound(queue_.begin(), queue_.end(), due,
                                         [](Clock::time_point t, const Due& d) { return t < d.due; });
        queue_.insert(at, Due{due, std::move(bytes)});
    }

    void SendDue(int fd)
    {
        const auto now = Clock::now();
        while (!queue_.empty() && queue_.front().due <= now) {
            const Bytes& b = queue_.front().bytes;
            const ssize_t w = o_.pty ? write(fd, b.data(), b.size()) : send(fd, b.data(), b.size(), MSG_NOSIGNAL);
            (void)w;
            queue_.erase(queue_.begin());
        }
    }

    Options o_;
    e2e::SlaveEndpoint end_;
    std::vector<Due> queue_; // by due time
    long requests_ = 0, late_ = 0, twins_ = 0, foreign_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    Options o = Parse(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Bus bus(std::move(o));
    bus.Run();
    return 0;
}
