// Requests to a real meter through libmodbus: Modbus RTU on a serial device
// or Modbus TCP to a gateway. Reads use function 03; writes are sent as raw
// requests so that the meter's own echo reaches the device.
//
// On RTU the transport keeps at least the line's 3.5-character silence
// before each request (libmodbus does not), and discards whatever arrived
// late, before it sends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host_port.h"
#include "line_timing.h"
#include "transport.h"

typedef struct _modbus modbus_t;

namespace hostlib {

class ModbusTransport : public Transport {
public:
    struct RtuSettings {
        std::string port;
        tools::LineSettings line;
        int slave = 1;
        bool rs485 = false;
    };

    // Throw SetupError with a one-line reason when the port cannot be opened
    // or the gateway cannot be reached. A port without RS-485 support gives a
    // warning on standard error.
    static std::unique_ptr<ModbusTransport> Rtu(const RtuSettings& settings, int timeoutMs);
    static std::unique_ptr<ModbusTransport> Tcp(const tools::HostPort& address, int unit, int timeoutMs);

    ~ModbusTransport() override;
    ModbusTransport(const ModbusTransport&) = delete;
    ModbusTransport& operator=(const ModbusTransport&) = delete;

    Reply Execute(const Request& request) override;

private:
    ModbusTransport(modbus_t* ctx, bool rtu, tools::LineSettings line, int slave, int timeoutMs);
    Reply Read(const Request& request);
    Reply Raw(const Request& request);
    Reply Classify(int err) const;
    void KeepSilence();

    modbus_t* ctx_;
    bool rtu_;
    tools::LineSettings line_;
    int slave_;
    int timeoutMs_;
    bool broken_ = false; // TCP connection lost: reconnect before the next request
    std::chrono::steady_clock::time_point lineQuietSince_;
};

} // namespace hostlib
