#include "serial_link.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <termios.h>

#include <cerrno>

#include "program_name.h"
#include "setup_error.h"

namespace hostlib {

SerialLink::SerialLink(const std::string& port, const tools::LineSettings& line, bool rs485,
                       const std::atomic<bool>* stop)
    : ByteLink(stop), name_("port " + port)
{
    ctx_ = modbus_new_rtu(port.c_str(), line.baud, tools::ParityLetter(line.parity), line.dataBits, line.stopBits);
    if (ctx_ == nullptr) {
        throw SetupError("cannot use port " + port + ": " + modbus_strerror(errno));
    }
    if (modbus_connect(ctx_) != 0) {
        const int err = errno;
        modbus_free(ctx_);
        ctx_ = nullptr;
        throw SetupError("cannot open port " + port + ": " + modbus_strerror(err));
    }
    if (rs485 && modbus_rtu_set_serial_mode(ctx_, MODBUS_RTU_RS485) != 0) {
        tools::Diagnostic("warning: " + port + " has no RS-485 mode (" + std::string(modbus_strerror(errno)) +
                          "); going on without it");
    }
    fd_ = modbus_get_socket(ctx_);
    // The transport waits with poll(); reads and writes must never block.
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
        fd_ = -1;
        throw SetupError("cannot use port " + port + ": " + modbus_strerror(err));
    }
    // Whatever the port held before it was opened belongs to no request.
    tcflush(fd_, TCIOFLUSH);
}

SerialLink::~SerialLink()
{
    // The descriptor is libmodbus's: it closes it.
    fd_ = -1;
    if (ctx_ != nullptr) {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
}

bool SerialLink::Ready(bool& fresh, std::string& why)
{
    fresh = false;
    if (fd_ < 0) {
        why = name_ + " failed";
        return false;
    }
    return true;
}

// A port stays open: a hung-up or failing port fails each request in turn.
void SerialLink::Drop(const std::string&) {}

} // namespace hostlib
