/*
 * Drives a slave from a single loop: wait on the endpoint, read, append to one buffer and pass
 * that to Received, which erases the requests it takes, so a request split over two reads stays
 * until it is whole. Signals only set a flag, which ends the loop and brings the summary.
 */
#include "byte_slave.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace e2e {

namespace {

std::atomic<bool> g_stop{false};
extern "C" void OnStop(int) { g_stop = true; }

} // namespace

void Usage(const char* program, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    std::exit(2);
}

ByteSlave::ByteSlave(const char* program, const std::string& listenAt) : end_(program, listenAt)
{
    std::fprintf(stderr, "serving on %s\n", end_.Where().c_str());
    std::fflush(stderr);
}

void ByteSlave::HandleStopSignals()
{
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool ByteSlave::Stopping() { return g_stop.load(); }

void ByteSlave::Run()
{
    Bytes pending;
    while (!g_stop) {
        const int fd = end_.Fd();
        if (fd < 0) {
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        // Due is called before the wait, so queued replies can go out even when no input comes.
        if (poll(&p, 1, Due(fd)) <= 0) {
            continue;
        }
        uint8_t buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            // A pty is kept open after a failed read, along with any partial request.
            if (!end_.Pty()) {
                end_.Close();
                pending.clear();
                Dropped();
            }
            continue;
        }
        pending.insert(pending.end(), buf, buf + n);
        Received(pending);
    }
    std::fprintf(stderr, "%s\n", Summary().c_str());
}

bool ByteSlave::Send(const uint8_t* data, std::size_t n)
{
    if (!end_.Open()) {
        return false;
    }
    const int fd = end_.Fd();
    // send works on sockets only, so a pty needs write.
    const ssize_t w = end_.Pty() ? write(fd, data, n) : send(fd, data, n, MSG_NOSIGNAL);
    return w == static_cast<ssize_t>(n);
}

} // namespace e2e
