/*
 * Makes a TCP connection without blocking past a deadline or a stop request, and makes it again
 * after a loss. Ready is the way in before an exchange: it returns the live connection, or waits
 * out the back-off and calls Connect. Succeeded marks the connection as fruitful, and Drop reads
 * that mark to choose between an immediate new attempt and a growing delay.
 */
#include "tcp_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "setup_error.h"

namespace hostlib {

namespace {

// An IPv6 address is bracketed to keep its colons apart from the port's: host ::1 with port 502
// gives [::1]:502.
std::string HostText(const tools::HostPort& a)
{
    return (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host) + ":" + a.port;
}

} // namespace

// The minimum is raised to at least 1 ms because a zero back-off would stay zero however often it
// was doubled.
TcpLink::TcpLink(const TcpEndpoint& endpoint, const std::atomic<bool>* stop)
    : ByteLink(stop), endpoint_(endpoint), name_(HostText(endpoint.address)),
      backoff_(std::chrono::milliseconds(std::max(1, endpoint.reconnectMinMs)))
{
}

void TcpLink::ConnectOrThrow()
{
    std::string why;
    if (!Connect(why)) {
        Failed();
        throw SetupError(why);
    }
}

bool TcpLink::Connect(std::string& why)
{
    CloseFd();
    fruitful_ = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(endpoint_.address.host.c_str(), endpoint_.address.port.c_str(), &hints, &found);
    if (rc != 0) {
        // For EAI_SYSTEM the actual reason is in errno; the other codes have their own texts.
        why = "cannot resolve " + endpoint_.address.host + ": " +
              (rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc)));
        return false;
    }
    // One deadline is shared by all the addresses the name resolves to, not given to each.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(1, endpoint_.connectTimeoutMs));
    std::string last = "no address";
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        const int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            last = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                // Timeout is the presumed result; it stands unless poll reports the socket within
                // the deadline and SO_ERROR replaces it, with 0 for a connection made.
                err = ETIMEDOUT;
                while (!Stopping() && Clock::now() < deadline) {
                    pollfd p{s, POLLOUT, 0};
                    // Rounded up, so that 0.4 ms left becomes a 1 ms poll rather than a busy loop
                    // of zero waits. Each poll is also capped at kWaitSlice so that a stop is
                    // noticed soon.
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                    if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kWaitSlice.count()))) > 0) {
                        socklen_t len = sizeof err;
                        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                            err = errno;
                        }
                        break;
                    }
                }
                if (Stopping()) {
                    err = EINTR;
                }
            }
        }
        if (err != 0) {
            last = err == ETIMEDOUT ? "no answer within " + std::to_string(endpoint_.connectTimeoutMs) + " ms"
                                    : std::string(std::strerror(err));
            close(s);
            continue;
        }
        const int one = 1;
        // Small requests go out at once instead of being held back to be joined with later data.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = s;
        // Lets a connection made by ConnectOrThrow still be reported as fresh by the first Ready.
        freshPending_ = true;
    }
    freeaddrinfo(found);
    if (fd_ < 0) {
        why = "cannot connect to " + name_ + ": " + last;
        return false;
    }
    return true;
}

void TcpLink::Failed()
{
    // The delay is used first and doubled afterwards: with 250 and 10000 ms the waits run 250,
    // 500, 1000 and so on up to 10000.
    nextAttempt_ = Clock::now() + backoff_;
    backoff_ = std::min<Clock::duration>(2 * backoff_, std::chrono::milliseconds(std::max(1, endpoint_.reconnectMaxMs)));
}

bool TcpLink::Ready(bool& fresh, std::string& why)
{
    fresh = false;
    if (fd_ >= 0) {
        fresh = freshPending_;
        freshPending_ = false;
        return true;
    }
    // The back-off is waited here, so that requests do not fail in a burst
    // while there is no connection.
    while (Clock::now() < nextAttempt_) {
        if (Stopping()) {
            why = "interrupted";
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(nextAttempt_ - Clock::now(), kWaitSlice));
    }
    if (!Connect(why)) {
        Failed();
        return false;
    }
    fresh = true;
    freshPending_ = false;
    return true;
}

void TcpLink::Drop(const std::string&)
{
    // Without this, a second Drop would count as another failure and lengthen the back-off.
    if (fd_ < 0) {
        return;
    }
    CloseFd();
    if (fruitful_) {
        nextAttempt_ = Clock::now();
    } else {
        Failed();
    }
    fruitful_ = false;
}

void TcpLink::Succeeded()
{
    fruitful_ = true;
    backoff_ = std::chrono::milliseconds(std::max(1, endpoint_.reconnectMinMs));
}

long TcpLink::WriteSome(const uint8_t* data, std::size_t length)
{
    // With MSG_NOSIGNAL a connection closed by the peer gives -1 and EPIPE instead of a SIGPIPE,
    // which by default ends the process.
    return static_cast<long>(send(fd_, data, length, MSG_NOSIGNAL));
}

} // namespace hostlib
