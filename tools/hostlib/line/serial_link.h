// A serial port as a byte link. libmodbus opens it and sets the line up
// (termios: baud, parity, data and stop bits, raw mode; the kernel's RS-485
// mode on request); the bytes then go through its file descriptor, framed by
// the RTU transport.
#pragma once

#include <memory>
#include <string>

#include "byte_link.h"
#include "line_timing.h"

typedef struct _modbus modbus_t;

namespace hostlib {

class SerialLink : public ByteLink {
public:
    // Throws SetupError when the port cannot be opened. Asking for RS-485 on
    // a port without it gives a warning on standard error.
    SerialLink(const std::string& port, const tools::LineSettings& line, bool rs485,
               const std::atomic<bool>* stop);
    ~SerialLink() override;

    bool Ready(bool& fresh, std::string& why) override;
    void Drop(const std::string& why) override;
    const std::string& Name() const override { return name_; }

private:
    modbus_t* ctx_ = nullptr;
    std::string name_;
};

} // namespace hostlib
