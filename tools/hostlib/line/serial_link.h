// A serial port as a byte link. libmodbus opens it and sets the line up
// (termios: baud, parity, data and stop bits, raw mode; the kernel's RS-485
// mode on request); the bytes then go through its file descriptor, framed by
// the RTU transport.
//
// A port that fails (hang-up, EIO, ENODEV: a USB adapter pulled out) is
// closed and opened again at the same path, with back-off: the next request
// waits 0.25 s before its attempt, doubling after each failure up to 10 s;
// a path that was missing and appears is tried at once. The path is opened
// by name each time, so a symlink (/dev/serial/by-id/...) follows the
// adapter to its new device. The loss and the return are told once each.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "byte_link.h"
#include "line_event.h"
#include "line_timing.h"

typedef struct _modbus modbus_t;

namespace hostlib {

class SerialLink : public ByteLink {
public:
    // Throws SetupError when the port cannot be opened. Asking for RS-485 on
    // a port without it gives a warning on standard error. `onEvent` hears
    // of the port lost and back (empty: they go to standard error).
    SerialLink(const std::string& port, const tools::LineSettings& line, bool rs485,
               const std::atomic<bool>* stop, LineEventNote onEvent = {});
    ~SerialLink() override;

    bool Ready(bool& fresh, std::string& why) override;
    void Drop(const std::string& why) override;
    const std::string& Name() const override { return name_; }
    bool Lost() const override { return lost_; }

    static constexpr std::chrono::milliseconds kReopenMin{250};
    static constexpr std::chrono::milliseconds kReopenMax{10000};

private:
    // One attempt; false with the reason.
    bool Open(std::string& why);
    void Close();
    void Tell(LineEventKind kind, const std::string& text);

    modbus_t* ctx_ = nullptr;
    std::string port_;
    std::string name_;
    bool rs485_;
    LineEventNote onEvent_;
    bool lost_ = false;
    bool warned_ = false; // the RS-485 warning has been given
    Clock::time_point nextAttempt_{};
    Clock::duration backoff_ = kReopenMin;
};

} // namespace hostlib
