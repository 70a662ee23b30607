// A TCP connection as a byte link: to a transparent serial server (RTU over
// TCP) or to a Modbus TCP gateway. The name is resolved at every connect. A
// failed connect is retried with back-off: the next request waits
// reconnectMinMs before its attempt, doubling after each failure up to
// reconnectMaxMs (the wait ends early when the stop flag is set). A
// connection dropped after it carried a good exchange is made again at the
// next request at once; one dropped before any (a server that accepts and
// hangs up) waits the back-off too.
#pragma once

#include <string>

#include "byte_link.h"
#include "host_port.h"

namespace hostlib {

struct TcpEndpoint {
    tools::HostPort address;
    bool connectNow = true;        // connect in the factory; SetupError if that fails
    int connectTimeoutMs = 3000;   // one connect attempt
    int reconnectMinMs = 250;      // back-off after a failed or fruitless connection,
    int reconnectMaxMs = 10000;    // doubling up to this
};

class TcpLink : public ByteLink {
public:
    TcpLink(const TcpEndpoint& endpoint, const std::atomic<bool>* stop);

    // Throws SetupError with the reason (the name does not resolve, nothing
    // listens, no answer in time).
    void ConnectOrThrow();

    bool Ready(bool& fresh, std::string& why) override;
    void Drop(const std::string& why) override;
    void Succeeded() override;
    const std::string& Name() const override { return name_; }

protected:
    long WriteSome(const uint8_t* data, std::size_t length) override;

private:
    // One attempt; false with the reason.
    bool Connect(std::string& why);
    void Failed();

    TcpEndpoint endpoint_;
    std::string name_;
    Clock::time_point nextAttempt_{};
    Clock::duration backoff_;
    bool fruitful_ = false; // the current connection has carried a good exchange
    bool freshPending_ = false; // connected, not yet reported by Ready
};

} // namespace hostlib
