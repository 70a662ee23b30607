// A listening TCP socket for the simulator's servers (Modbus TCP, RTU over
// TCP), non-blocking, with the address it is bound to.
#pragma once

#include <string>

#include "host_port.h"

namespace sim {

class ListenSocket {
public:
    // Listens on the address (port 0: a free port). Throws std::runtime_error
    // "cannot listen on HOST:PORT: reason".
    explicit ListenSocket(const tools::HostPort& address);
    ~ListenSocket();
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;

    int Fd() const { return fd_; }
    // HOST:PORT with the port actually bound.
    const std::string& Where() const { return where_; }
    // A new connection, non-blocking; -1 when none is waiting.
    int Accept();

private:
    int fd_ = -1;
    std::string where_;
};

} // namespace sim
