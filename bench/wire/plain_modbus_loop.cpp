// dds3366d-wire-loop: the meter's poll round as a plain libmodbus loop, the
// register map's 20 read requests one after the other, timed per round. It
// is what the probe's round is compared with: the same requests on the same
// line, with nothing of the plug-in or the host layer in between. Like any
// RTU master (and like the probe) it keeps the line's 3.5-character silence
// between the end of a reply and its next request.
#include <modbus.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "register_map.h"

namespace {

struct Options {
    std::string port;
    int baud = 9600;
    std::string parity = "none";
    int stopBits = 1;
    int slave = 1;
    int rounds = 10;
    int timeoutMs = 1000;
    bool silence = true;
};

char ParityLetter(const std::string& p) { return p == "even" ? 'E' : p == "odd" ? 'O' : 'N'; }

// 3.5 characters of start, 8 data, parity and stop bits, rounded up to a
// microsecond; a fixed 1750 us above 19200 baud.
std::chrono::microseconds Silence(const Options& o)
{
    if (o.baud > 19200) {
        return std::chrono::microseconds(1750);
    }
    const long long bits = 1 + 8 + (o.parity == "none" ? 0 : 1) + o.stopBits;
    return std::chrono::microseconds((bits * 3500000LL + o.baud - 1) / o.baud);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    CLI::App app{"dds3366d-wire-loop: the poll round's 20 requests as a plain libmodbus loop",
                 "dds3366d-wire-loop"};
    app.add_option("--port", o.port, "serial device (for example one end of a socat pty pair)")->required();
    app.add_option("--baud", o.baud, "baud rate (default 9600)")->check(CLI::Range(50, 4000000));
    app.add_option("--parity", o.parity, "none, even or odd (default none)")
        ->check(CLI::IsMember({"none", "even", "odd"}));
    app.add_option("--stop-bits", o.stopBits, "1 or 2 (default 1)")->check(CLI::IsMember({1, 2}));
    app.add_option("--slave", o.slave, "slave address (default 1)")->check(CLI::Range(1, 247));
    app.add_option("--rounds", o.rounds, "rounds to run (default 10)")->check(CLI::Range(1, 100000));
    app.add_option("--timeout-ms", o.timeoutMs, "reply timeout in milliseconds (default 1000)")
        ->check(CLI::Range(1, 60000));
    app.add_flag("!--no-silence", o.silence, "send each request as soon as the last reply is in");
    CLI11_PARSE(app, argc, argv);

    modbus_t* ctx = modbus_new_rtu(o.port.c_str(), o.baud, ParityLetter(o.parity), 8, o.stopBits);
    if (ctx == nullptr) {
        std::fprintf(stderr, "dds3366d-wire-loop: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_slave(ctx, o.slave);
    modbus_set_response_timeout(ctx, static_cast<uint32_t>(o.timeoutMs / 1000),
                                static_cast<uint32_t>(o.timeoutMs % 1000) * 1000);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "dds3366d-wire-loop: cannot open %s: %s\n", o.port.c_str(), modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }

    const auto silence = o.silence ? Silence(o) : std::chrono::microseconds(0);
    auto lineQuietSince = std::chrono::steady_clock::now();
    std::vector<double> seconds;
    uint16_t words[2];
    int failures = 0;
    for (int round = 1; round <= o.rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        for (std::size_t i = 0; i < dds::kRegisterCount && ok; ++i) {
            const dds::RegisterEntry& e = dds::kRegisterMap[i];
            std::this_thread::sleep_until(lineQuietSince + silence);
            const int rc = modbus_read_registers(ctx, e.address, e.words, words);
            lineQuietSince = std::chrono::steady_clock::now();
            if (rc != e.words) {
                std::fprintf(stderr, "dds3366d-wire-loop: round %d, register %u: %s\n", round, e.address,
                             modbus_strerror(errno));
                ok = false;
            }
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!ok) {
            ++failures;
            modbus_flush(ctx);
            continue;
        }
        seconds.push_back(took.count());
        std::printf("round %d: %.6f s\n", round, took.count());
        std::fflush(stdout);
    }
    modbus_close(ctx);
    modbus_free(ctx);

    if (seconds.empty()) {
        std::printf("plain loop: no round completed, %d failed\n", failures);
        return 1;
    }
    double sum = 0;
    for (double s : seconds) {
        sum += s;
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("plain loop: %zu rounds, %d failed, mean %.6f s, median %.6f s, min %.6f s, max %.6f s\n",
                seconds.size(), failures, sum / static_cast<double>(seconds.size()), seconds[seconds.size() / 2],
                seconds.front(), seconds.back());
    return failures == 0 ? 0 : 1;
}
