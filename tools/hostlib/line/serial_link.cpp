/*
 * Keeps one serial port open through libmodbus and works on the descriptor it yields. The
 * constructor makes the first attempt and throws if it fails. After that Drop closes a failed port
 * and sets the time of the next attempt, and Ready waits for that time and opens the port again. A
 * negative fd_ means closed, and lost_ pairs each loss told with one return.
 */
#include "serial_link.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "program_name.h"
#include "setup_error.h"

namespace hostlib {

SerialLink::SerialLink(const std::string& port, const tools::LineSettings& line, bool rs485,
                       const std::atomic<bool>* stop, LineEventNote onEvent)
    : ByteLink(stop), port_(port), name_("port " + port), rs485_(rs485), onEvent_(std::move(onEvent))
{
    ctx_ = modbus_new_rtu(port.c_str(), line.baud, tools::ParityLetter(line.parity), line.dataBits, line.stopBits);
    if (ctx_ == nullptr) {
        throw SetupError("cannot use port " + port + ": " + modbus_strerror(errno));
    }
    std::string why;
    if (!Open(why)) {
        // The destructor does not run when a constructor throws, so the context has to be freed
        // here.
        modbus_free(ctx_);
        ctx_ = nullptr;
        throw SetupError(why);
    }
}

SerialLink::~SerialLink()
{
    Close();
    if (ctx_ != nullptr) {
        modbus_free(ctx_);
    }
}

bool SerialLink::Open(std::string& why)
{
    if (modbus_connect(ctx_) != 0) {
        why = "cannot open port " + port_ + ": " + modbus_strerror(errno);
        return false;
    }
    // The mode is asked for at every open, since a reopened port has a new descriptor. warned_ is
    // tested last, so it silences only the repeated warning and not the request itself.
    if (rs485_ && modbus_rtu_set_serial_mode(ctx_, MODBUS_RTU_RS485) != 0 && !warned_) {
        warned_ = true;
        tools::Diagnostic("warning: " + port_ + " has no RS-485 mode (" + std::string(modbus_strerror(errno)) +
                          "); going on without it");
    }
    fd_ = modbus_get_socket(ctx_);
    // The transport waits with poll(); reads and writes must never block.
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        // The text is built before Close, whose own calls may change errno.
        why = "cannot use port " + port_ + ": " + modbus_strerror(errno);
        Close();
        return false;
    }
    // Whatever the port held before it was opened belongs to no request.
    tcflush(fd_, TCIOFLUSH);
    return true;
}

void SerialLink::Close()
{
    // The descriptor is libmodbus's: it closes it.
    if (fd_ >= 0 && ctx_ != nullptr) {
        modbus_close(ctx_);
    }
    fd_ = -1;
}

void SerialLink::Tell(LineEventKind kind, const std::string& text)
{
    if (onEvent_) {
        onEvent_(LineEvent{kind, 0, text});
    } else {
        tools::Diagnostic(text);
    }
}

bool SerialLink::Ready(bool& fresh, std::string& why)
{
    fresh = false;
    if (fd_ >= 0) {
        return true;
    }
    // The back-off is waited here, so that requests do not fail in a burst
    // while the port is gone; a path that comes back ends the wait.
    bool present = access(port_.c_str(), F_OK) == 0;
    while (Clock::now() < nextAttempt_) {
        if (Stopping()) {
            why = "interrupted";
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(nextAttempt_ - Clock::now(), kWaitSlice));
        const bool now = access(port_.c_str(), F_OK) == 0;
        // Only a path seen missing and then present cuts the wait short; one that was there all
        // along waits out the back-off.
        if (now && !present) {
            break;
        }
        present = now;
    }
    if (!Open(why)) {
        // Doubled before use: after the 250 ms set by Drop, failed attempts are followed by 500,
        // 1000, 2000, 4000 and 8000 ms, then 10000, as 16000 is over the cap.
        backoff_ = std::min<Clock::duration>(2 * backoff_, kReopenMax);
        nextAttempt_ = Clock::now() + backoff_;
        return false;
    }
    fresh = true;
    backoff_ = kReopenMin;
    if (lost_) {
        lost_ = false;
        Tell(LineEventKind::PortBack, name_ + " is back");
    }
    return true;
}

void SerialLink::Drop(const std::string& why)
{
    // A repeated Drop must not push the next attempt further away.
    if (fd_ < 0) {
        return;
    }
    Close();
    nextAttempt_ = Clock::now() + backoff_;
    if (!lost_) {
        lost_ = true;
        Tell(LineEventKind::PortLost, name_ + " lost (" + why + "); opening it again");
    }
}

} // namespace hostlib
