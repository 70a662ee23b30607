// One Modbus exchange as a host sees it: a request the device issued and
// the reply words to hand back to it. Transports (serial line, RTU over TCP,
// Modbus TCP, the in-process simulated meter; modbus_transport.h) carry out
// one request at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostlib {

enum class RequestKind { Read, WriteSingle, WriteMultiple };

struct Request {
    RequestKind kind = RequestKind::Read;
    int address = 0;
    int count = 0;               // registers read or written
    std::vector<uint16_t> values; // written values
    // -1: the transport's own slave address (or TCP unit id). RTU takes
    // 1 to 247 (no broadcast: every request wants its reply), TCP 0 to 255.
    int slave = -1;
};

enum class Outcome {
    Ok,        // words hold what the device expects
    Timeout,   // no reply in time
    BadFrame,  // a reply that fails its CRC or does not answer the request
    Exception, // a Modbus exception reply
    Failed,    // the transport itself failed (connection lost, invalid request)
};

struct Reply {
    Outcome outcome = Outcome::Failed;
    // Read: the registers in order. Single write: the echoed value. Multiple
    // write: 16, then the number of registers written.
    std::vector<uint16_t> words;
    std::string detail; // why it failed
    int exceptionCode = 0; // Exception: the code the slave answered with
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual Reply Execute(const Request& request) = 0;

    // A round of `slave` (-1: the transport's own) begins.
    virtual void RoundBegins(int slave) { (void)slave; }
    // The round's last reply has come: why its replies are not to be trusted
    // (a second device answered, bytes came that answered nothing), or empty.
    virtual std::string RoundDoubt(int slave) { (void)slave; return {}; }
    // The line itself is gone (a serial port lost and not yet back): its
    // failed rounds say nothing about the meters.
    virtual bool LineLost() const { return false; }
};

// "read 2 at 0", "write 507=2", "write 500=16,32"
std::string Describe(const Request& request);

} // namespace hostlib
