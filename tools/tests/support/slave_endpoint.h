// Where a raw-byte test slave serves (scripted_slave, raw_bus): a pty it
// makes, or a TCP listener taking one connection at a time. Failures end
// the program with status 2 and the reason on standard error.
#pragma once

#include <string>

namespace e2e {

class SlaveEndpoint {
public:
    // `program` names the program in messages; `listenAt` "HOST:PORT" (IPv4),
    // or empty for a pty.
    SlaveEndpoint(const std::string& program, const std::string& listenAt);
    // The pty's device, or HOST:PORT with the port it got.
    const std::string& Where() const { return where_; }
    bool Pty() const { return listen_ < 0; }
    // The descriptor to serve on; -1 while no TCP connection is there (then
    // it waits up to 50 ms for one).
    int Fd();
    // A pty, or a TCP connection that is there.
    bool Open() const { return Pty() || conn_ >= 0; }
    // The TCP connection is over (the pty stays).
    void Close();

private:
    std::string program_;
    std::string where_;
    int master_ = -1;
    int slaveSide_ = -1;
    int listen_ = -1;
    int conn_ = -1;
};

} // namespace e2e
