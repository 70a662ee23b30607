// The skeleton of a raw-byte test slave (scripted_slave, raw_bus): its
// endpoint, "serving on WHERE" when ready, the loop that hands received bytes
// to the slave until SIGTERM or SIGINT, a TCP peer's end closing the
// connection, and a summary line on standard error at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "slave_endpoint.h"

namespace e2e {

// Ends the program with status 2 and "PROGRAM: WHY" on standard error.
[[noreturn]] void Usage(const char* program, const std::string& why);

class ByteSlave {
public:
    // `listenAt` "HOST:PORT", or empty for a pty (SlaveEndpoint).
    ByteSlave(const char* program, const std::string& listenAt);
    virtual ~ByteSlave() = default;

    // Serves until SIGTERM or SIGINT, then prints Summary().
    void Run();

    // Sets the handlers of SIGTERM and SIGINT that end Run, and ignores
    // SIGPIPE; once, before Run.
    static void HandleStopSignals();
    static bool Stopping();

protected:
    using Bytes = std::vector<uint8_t>;

    // Before each wait for input, with the descriptor served: the longest
    // wait in milliseconds.
    virtual int Due(int fd)
    {
        (void)fd;
        return 50;
    }
    // `pending` holds what arrived and was not taken yet; take whole requests.
    virtual void Received(Bytes& pending) = 0;
    // The TCP peer went away (its pending bytes are dropped).
    virtual void Dropped() {}
    virtual std::string Summary() const = 0;

    // Whole or not at all; false when no connection is there.
    bool Send(const uint8_t* data, std::size_t n);

    SlaveEndpoint end_;
};

} // namespace e2e
