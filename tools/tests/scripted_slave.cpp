// scripted_slave: a Modbus slave of raw bytes for the end-to-end tests of the
// hosts. It serves fixed registers on a pty it creates, on RTU frames over TCP
// or on Modbus TCP, one request at a time (a request that arrives while it
// is busy waits, as on a real meter), and spoils selected replies in one of
// the ways of its fault table.
//
//   scripted_slave (--pty | --rtu-tcp HOST:PORT | --mbap HOST:PORT)
//                  --registers ADDR=VALUE,... [--slave N]
//                  [--fault MODE[:ARG] [--every N] [--first K]]
//
// It prints "serving on WHERE" on standard error when ready (the pty's
// device, or HOST:PORT with the port it got), and "requests N, faults N" when
// it ends on SIGTERM or SIGINT. Requests are counted from 1; with --every N
// the requests K, K+N, K+2N, ... are spoiled (K: --first, default N).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adu_framing.h"
#include "byte_slave.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

enum class Link { Pty, RtuTcp, Mbap };

// A request as received, and how it is to be answered.
struct Exchange {
    uint8_t slave = 0;
    uint16_t transaction = 0; // Modbus TCP
    Bytes pdu;                // of the request, then of the reply
};

struct Action {
    Bytes bytes;                        // what to send
    std::chrono::milliseconds delay{0}; // before sending
    std::chrono::milliseconds drip{0};  // > 0: one byte at a time
    bool hangUp = false;                // close the connection after sending
};

struct Context {
    Link link;
    int arg = 0;
};

Bytes Frame(const Context& c, const Exchange& e, uint8_t slave, uint16_t transaction)
{
    return c.link == Link::Mbap ? tools::FrameTcp(transaction, slave, e.pdu) : tools::FrameRtu(slave, e.pdu);
}

// The fault table: what each mode does to the reply of a selected request.
struct FaultMode {
    const char* name;
    bool takesArg;
    std::function<Action(const Context&, const Exchange&)> act;
};

const FaultMode kFaults[] = {
    {"late", true,
     [](const Context& c, const Exchange& e) {
         return Action{Frame(c, e, e.slave, e.transaction), std::chrono::milliseconds(c.arg)};
     }},
    {"silent", false, [](const Context&, const Exchange&) { return Action{}; }},
    {"drip", true,
     [](const Context& c, const Exchange& e) {
         return Action{Frame(c, e, e.slave, e.transaction), 0ms, std::chrono::milliseconds(c.arg)};
     }},
    {"bad-crc", false,
     [](const Context& c, const Exchange& e) {
         Bytes f = Frame(c, e, e.slave, e.transaction);
         tools::Corrupt(f, c.link == Link::Mbap);
         return Action{f};
     }},
    {"other-slave", false,
     [](const Context& c, const Exchange& e) {
         return Action{Frame(c, e, static_cast<uint8_t>(e.slave + 1), e.transaction)};
     }},
    {"exception", true,
     [](const Context& c, const Exchange& e) {
         Exchange x = e;
         x.pdu = {static_cast<uint8_t>(e.pdu[0] | 0x80), static_cast<uint8_t>(c.arg)};
         return Action{Frame(c, x, e.slave, e.transaction)};
     }},
    {"short", false,
     [](const Context& c, const Exchange& e) {
         // One register fewer than asked, correctly framed.
         Exchange x = e;
         if (x.pdu.size() >= 4 && x.pdu[0] == 0x03) {
             x.pdu.resize(x.pdu.size() - 2);
             x.pdu[1] = static_cast<uint8_t>(x.pdu[1] - 2);
         }
         return Action{Frame(c, x, e.slave, e.transaction)};
     }},
    {"noise", false,
     [](const Context& c, const Exchange& e) {
         Bytes f = {0xFF, 0x00, 0xFF};
         const Bytes r = Frame(c, e, e.slave, e.transaction);
         f.insert(f.end(), r.begin(), r.end());
         return Action{f};
     }},
    {"trailing", false,
     [](const Context& c, const Exchange& e) {
         Bytes f = Frame(c, e, e.slave, e.transaction);
         f.insert(f.end(), {0x00, 0x00});
         return Action{f};
     }},
    {"hangup", false,
     [](const Context& c, const Exchange& e) {
         Bytes f = Frame(c, e, e.slave, e.transaction);
         f.resize(f.size() / 2);
         return Action{f, 0ms, 0ms, true};
     }},
    {"other-transaction", false,
     [](const Context& c, const Exchange& e) {
         return Action{Frame(c, e, e.slave, static_cast<uint16_t>(e.transaction + 100))};
     }},
};

struct Options {
    Link link = Link::Pty;
    std::string where;
    int slave = 1;
    std::map<int, uint16_t> registers;
    const FaultMode* fault = nullptr;
    int faultArg = 0;
    long every = 1;
    long first = 0;
};

[[noreturn]] void Usage(const std::string& why) { e2e::Usage("scripted_slave", why); }

long Number(const std::string& text, const char* what)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0') {
        Usage(std::string("bad ") + what + ": " + text);
    }
    return v;
}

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
        if (a == "--pty") {
            o.link = Link::Pty;
        } else if (a == "--rtu-tcp" || a == "--mbap") {
            o.link = a == "--mbap" ? Link::Mbap : Link::RtuTcp;
            o.where = value();
        } else if (a == "--slave") {
            o.slave = static_cast<int>(Number(value(), "slave"));
        } else if (a == "--registers") {
            const std::string list = value();
            std::size_t pos = 0;
            while (pos < list.size()) {
                const auto comma = list.find(',', pos);
                const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                const auto eq = item.find('=');
                if (eq == std::string::npos) {
                    Usage("bad register " + item);
                }
                o.registers[static_cast<int>(Number(item.substr(0, eq), "address"))] =
                    static_cast<uint16_t>(Number(item.substr(eq + 1), "value"));
                pos = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else if (a == "--fault") {
            const std::string spec = value();
            const auto colon = spec.find(':');
            const std::string name = spec.substr(0, colon);
            for (const auto& f : kFaults) {
                if (name == f.name) {
                    o.fault = &f;
                }
            }
            if (o.fault == nullptr || o.fault->takesArg != (colon != std::string::npos)) {
                Usage("unknown fault " + spec);
            }
            if (colon != std::string::npos) {
                o.faultArg = static_cast<int>(Number(spec.substr(colon + 1), "fault argument"));
            }
        } else if (a == "--every") {
            o.every = Number(value(), "--every");
        } else if (a == "--first") {
            o.first = Number(value(), "--first");
        } else {
            Usage("unknown option " + a);
        }
    }
    if (o.every < 1) {
        Usage("--every must be at least 1");
    }
    if (o.first <= 0) {
        o.first = o.every;
    }
    return o;
}

class Server : public e2e::ByteSlave {
public:
    explicit Server(const Options& o) : ByteSlave("scripted_slave", o.link == Link::Pty ? "" : o.where), o_(o) {}

private:
    void Received(Bytes& pending) override
    {
        Exchange e;
        while (Take(pending, e)) {
            Serve(e);
            if (!end_.Open()) {
                pending.clear();
                break;
            }
        }
    }

    std::string Summary() const override
    {
        return "requests " + std::to_string(requests_) + ", faults " + std::to_string(faults_);
    }

    // One whole request from the received bytes. RTU: 8 bytes, or 9 plus
    // the byte count for function 16; a bad CRC loses the first byte.
    bool Take(Bytes& in, Exchange& e)
    {
        if (o_.link == Link::Mbap) {
            if (in.size() < 7) {
                return false;
            }
            const std::size_t size = 6u + (in[4] << 8 | in[5]);
            if (in.size() < size) {
                return false;
            }
            e.transaction = static_cast<uint16_t>(in[0] << 8 | in[1]);
            e.slave = in[6];
            e.pdu.assign(in.begin() + 7, in.begin() + static_cast<std::ptrdiff_t>(size));
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
            return true;
        }
        while (in.size() >= 8) {
            const std::size_t size = in[1] == 0x10 ? 9u + in[6] : 8u;
            if (in.size() < size) {
                return false;
            }
            if (!tools::RtuCrcHolds(in.data(), size)) {
                in.erase(in.begin());
                continue;
            }
            e.slave = in[0];
            e.pdu.assign(in.begin() + 1, in.begin() + static_cast<std::ptrdiff_t>(size - 2));
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
            return true;
        }
        return false;
    }

    static uint16_t Word(const Bytes& b, std::size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }

    // The correct reply PDU: reads of served registers, writes that keep
    // their value, exception 2 for any other address, 1 for other functions.
    Bytes Answer(const Bytes& pdu)
    {
        const uint8_t f = pdu.empty() ? 0 : pdu[0];
        const auto refuse = [f](uint8_t code) { return Bytes{static_cast<uint8_t>(f | 0x80), code}; };
        if ((f == 0x03 || f == 0x04) && pdu.size() == 5) {
            const int address = Word(pdu, 1), count = Word(pdu, 3);
            Bytes out{f, static_cast<uint8_t>(2 * count)};
            for (int a = address; a < address + count; ++a) {
                const auto it = o_.registers.find(a);
                if (it == o_.registers.end()) {
                    return refuse(2);
                }
                out.push_back(static_cast<uint8_t>(it->second >> 8));
                out.push_back(static_cast<uint8_t>(it->second & 0xFF));
            }
            return out;
        }
        if (f == 0x06 && pdu.size() == 5) {
            const auto it = o_.registers.find(Word(pdu, 1));
            if (it == o_.registers.end()) {
                return refuse(2);
            }
            it->second = Word(pdu, 3);
            return pdu;
        }
        if (f == 0x10 && pdu.size() >= 6) {
            const int address = Word(pdu, 1), count = Word(pdu, 3);
            for (int i = 0; i < count; ++i) {
                const auto it = o_.registers.find(address + i);
                if (it == o_.registers.end() || pdu.size() < 8u + 2u * i) {
                    return refuse(2);
                }
                it->second = Word(pdu, 6 + 2 * static_cast<std::size_t>(i));
            }
            return Bytes(pdu.begin(), pdu.begin() + 5);
        }
        return refuse(1);
    }

    void Serve(Exchange e)
    {
        ++requests_;
        if (o_.link != Link::Mbap && e.slave != o_.slave) {
            return; // another slave's request: not ours to answer
        }
        e.pdu = Answer(e.pdu);
        const bool selected = o_.fault != nullptr && requests_ >= static_cast<unsigned long>(o_.first) &&
                              (requests_ - static_cast<unsigned long>(o_.first)) % static_cast<unsigned long>(o_.every) == 0;
        Action a{Frame(Context{o_.link, 0}, e, e.slave, e.transaction)};
        if (selected) {
            ++faults_;
            a = o_.fault->act(Context{o_.link, o_.faultArg}, e);
        }
        Sleep(a.delay);
        if (a.drip.count() > 0) {
            for (uint8_t b : a.bytes) {
                if (Stopping() || !Send(&b, 1)) {
                    break;
                }
                Sleep(a.drip);
            }
        } else if (!a.bytes.empty()) {
            Send(a.bytes.data(), a.bytes.size());
        }
        if (a.hangUp) {
            end_.Close();
        }
    }

    void Sleep(std::chrono::milliseconds d)
    {
        const auto due = std::chrono::steady_clock::now() + d;
        while (!Stopping() && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
        }
    }

    Options o_;
    unsigned long requests_ = 0;
    unsigned long faults_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    const Options o = Parse(argc, argv);
    e2e::ByteSlave::HandleStopSignals();
    Server server(o);
    server.Run();
    return 0;
}
