/*
 * Opens a non-blocking listening TCP socket and hands out its connections. The constructor
 * resolves the address, keeps the first result it can bind and listen on, and then asks the system
 * which port it got. The object owns the listening descriptor and closes it; a descriptor from
 * Accept is the caller's to close.
 */
#include "listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

std::string BoundPort(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return "?";
    }
    if (addr.ss_family == AF_INET) {
        return std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        return std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port));
    }
    return "?";
}

bool NonBlocking(int fd)
{
    // F_SETFL replaces the status flags, so the current ones are read first and O_NONBLOCK is
    // added to them.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

ListenSocket::ListenSocket(const tools::HostPort& address)
{
    const std::string name = address.host + ":" + address.port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
    if (gai != 0) {
        throw std::runtime_error("cannot listen on " + name + ": " + gai_strerror(gai));
    }
    int err = 0;
    // fd_ stays -1 until a candidate succeeds, which ends the loop; err keeps the reason of the
    // latest failure for the exception.
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        const int yes = 1;
        // This has to be set before bind to let a restarted simulator take a port whose old
        // connections are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 16) != 0 || !NonBlocking(fd)) {
            // errno is saved before close, which may overwrite it.
            err = errno;
            close(fd);
            continue;
        }
        fd_ = fd;
    }
    freeaddrinfo(found);
    if (fd_ < 0) {
        throw std::runtime_error("cannot listen on " + name + ": " + std::strerror(err));
    }
    where_ = address.host + ":" + BoundPort(fd_);
}

ListenSocket::~ListenSocket()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

int ListenSocket::Accept()
{
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        const int yes = 1;
        // Turns off Nagle's algorithm, so a short reply is not held back to be joined with later
        // data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    return fd;
}

} // namespace sim
