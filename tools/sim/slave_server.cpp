#include "slave_server.h"

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "adu_framing.h"
#include "reply_builder.h"

namespace sim {

namespace {

std::string Describe(int err) { return modbus_strerror(err); }

// The port the kernel gave a listening socket bound to port 0.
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

uint32_t SeedOf(const SimOptions& o)
{
    if (o.seedGiven) {
        return o.seed;
    }
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

} // namespace

SlaveServer::SlaveServer(const SimOptions& options, MeterModel model)
    : options_(options), model_(std::move(model)), faults_(options.drop, options.corrupt, SeedOf(options))
{
    if (options_.tcp) {
        ctx_ = modbus_new_tcp_pi(options_.tcp->host.c_str(), options_.tcp->port.c_str());
        if (ctx_ == nullptr) {
            throw std::runtime_error("cannot serve on " + options_.tcp->host + ":" + options_.tcp->port + ": " +
                                     Describe(errno));
        }
        listenFd_ = modbus_tcp_pi_listen(ctx_, 1);
        if (listenFd_ < 0) {
            const int err = errno;
            modbus_free(ctx_);
            ctx_ = nullptr;
            throw std::runtime_error("cannot listen on " + options_.tcp->host + ":" + options_.tcp->port + ": " +
                                     Describe(err));
        }
        where_ = options_.tcp->host + ":" + BoundPort(listenFd_);
        return;
    }
    ctx_ = modbus_new_rtu(options_.port.c_str(), options_.line.baud, tools::ParityLetter(options_.line.parity),
                          options_.line.dataBits, options_.line.stopBits);
    if (ctx_ == nullptr) {
        throw std::runtime_error("cannot use port " + options_.port + ": " + Describe(errno));
    }
    modbus_set_slave(ctx_, options_.slave);
    if (modbus_connect(ctx_) != 0) {
        const int err = errno;
        modbus_free(ctx_);
        ctx_ = nullptr;
        throw std::runtime_error("cannot open port " + options_.port + ": " + Describe(err));
    }
    clientFd_ = modbus_get_socket(ctx_);
    where_ = options_.port;
}

SlaveServer::~SlaveServer()
{
    if (ctx_ != nullptr) {
        if (options_.tcp) {
            CloseClient();
            if (listenFd_ >= 0) {
                close(listenFd_);
            }
        } else {
            modbus_close(ctx_);
        }
        modbus_free(ctx_);
    }
}

SlaveServer::Wait SlaveServer::Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, 200);
    if (rc < 0 && errno != EINTR) {
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (rc <= 0) {
        return Wait::Quiet;
    }
    if ((p.revents & POLLIN) != 0) {
        return Wait::Data;
    }
    // Hung up (the other end of a pty closed, the client went away) or failed.
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? Wait::Closed : Wait::Quiet;
}

void SlaveServer::Accept()
{
    int fd = listenFd_;
    clientFd_ = modbus_tcp_pi_accept(ctx_, &fd);
}

void SlaveServer::CloseClient()
{
    if (options_.tcp && clientFd_ >= 0) {
        close(clientFd_);
        modbus_set_socket(ctx_, -1);
        clientFd_ = -1;
    }
}

void SlaveServer::Run(const std::atomic<bool>& stop)
{
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop.load()) {
        if (options_.requests > 0 && faults_.Counts().requests >= options_.requests) {
            return;
        }
        if (options_.tcp && clientFd_ < 0) {
            if (Readable(listenFd_) == Wait::Data) {
                Accept();
            }
            continue;
        }
        const Wait w = Readable(clientFd_);
        if (w == Wait::Closed) {
            if (!options_.tcp) {
                throw std::runtime_error("the port " + where_ + " was closed");
            }
            CloseClient();
            continue;
        }
        if (w == Wait::Quiet) {
            continue;
        }
        const int rc = modbus_receive(ctx_, query);
        if (rc > 0) {
            Handle(query, rc);
        } else if (rc < 0) {
            if (options_.tcp) {
                // The client went away or sent something unusable: take the next one.
                CloseClient();
            } else if (errno == EIO || errno == EBADF || errno == ECONNRESET) {
                throw std::runtime_error("the port " + where_ + " failed: " + Describe(errno));
            } else {
                // A damaged or partial request: drop what is left of it.
                modbus_flush(ctx_);
            }
        }
        // rc == 0: a request for another slave, ignored.
    }
}

void SlaveServer::Handle(const uint8_t* query, int rc)
{
    const int header = modbus_get_header_length(ctx_);
    const int checksum = options_.tcp ? 0 : 2;
    if (rc < header + checksum + 1) {
        return;
    }
    const uint8_t* pdu = query + header;
    const auto pduLength = static_cast<std::size_t>(rc - header - checksum);
    const uint8_t address = query[header - 1];
    const bool broadcast = !options_.tcp && address == 0;

    const FaultAction action = faults_.Next();
    std::vector<uint8_t> reply = BuildReplyPdu(model_, pdu, pduLength, MeterModel::Clock::now());
    if (broadcast || action == FaultAction::Drop) {
        return;
    }
    std::vector<uint8_t> frame = options_.tcp
                                     ? FrameTcp(static_cast<uint16_t>(query[0] << 8 | query[1]), address, reply)
                                     : FrameRtu(address, reply);
    if (action == FaultAction::Corrupt) {
        Corrupt(frame, options_.tcp.has_value());
    }
    std::chrono::microseconds wait(std::chrono::milliseconds(options_.delayMs));
    if (options_.wireTime) {
        // The request's own time on the line (it arrives at once over a pty),
        // the silence before the reply, and the reply's transmission.
        wait += tools::FrameTime(options_.line, static_cast<std::size_t>(rc)) +
                tools::InterFrameSilence(options_.line) + tools::FrameTime(options_.line, frame.size());
    }
    if (wait.count() > 0) {
        std::this_thread::sleep_for(wait);
    }
    Send(frame);
}

void SlaveServer::Send(const std::vector<uint8_t>& frame)
{
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = write(clientFd_, frame.data() + done, frame.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            if (options_.tcp) {
                CloseClient();
                return;
            }
            throw std::runtime_error("cannot write to " + where_ + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace sim
