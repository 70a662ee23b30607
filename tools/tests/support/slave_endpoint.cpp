/*
 * Gives a test slave one descriptor to serve on, whether that is a pty master or an accepted TCP
 * connection. The constructor opens either the pty or the listening socket, and the listening
 * descriptor then decides which kind the object is. A serving loop asks for the descriptor each
 * time round and closes it when a peer is done, after which the next call accepts another peer.
 * The pty master stays the same throughout.
 */
#include "slave_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace e2e {

namespace {

[[noreturn]] void Fail(const std::string& program, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    std::exit(2);
}

} // namespace

SlaveEndpoint::SlaveEndpoint(const std::string& program, const std::string& listenAt) : program_(program)
{
    if (listenAt.empty()) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            Fail(program_, "no pty");
        }
        where_ = ptsname(master_);
        // Holding the other end open keeps the master from hanging up between
        // hosts; raw, so that nothing is echoed before a host sets it up.
        slaveSide_ = open(where_.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        if (slaveSide_ < 0 || tcgetattr(slaveSide_, &t) != 0) {
            Fail(program_, "cannot open " + where_);
        }
        cfmakeraw(&t);
        tcsetattr(slaveSide_, TCSANOW, &t);
        return;
    }
    const auto colon = listenAt.rfind(':');
    char* end = nullptr;
    const long port = colon == std::string::npos ? -1 : std::strtol(listenAt.c_str() + colon + 1, &end, 10);
    // Without a colon the port is -1 and end is still null, so the range test has to come before
    // end is read.
    if (port < 0 || port > 65535 || *end != '\0') {
        Fail(program_, "HOST:PORT expected, not " + listenAt);
    }
    const std::string host = listenAt.substr(0, colon);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        Fail(program_, "an IPv4 address expected, not " + host);
    }
    socklen_t len = sizeof a;
    // getsockname overwrites the address with the bound one, so a requested port of 0 shows up in
    // where_ as the real port.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        Fail(program_, "cannot listen on " + listenAt + ": " + std::strerror(errno));
    }
    where_ = host + ":" + std::to_string(ntohs(a.sin_port));
}

int SlaveEndpoint::Fd()
{
    if (Pty()) {
        return master_;
    }
    // The short wait keeps a polling caller from spinning while it still gets control back
    // regularly.
    if (conn_ < 0) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    return conn_;
}

void SlaveEndpoint::Close()
{
    if (conn_ >= 0) {
        close(conn_);
        conn_ = -1;
    }
}

} // namespace e2e
