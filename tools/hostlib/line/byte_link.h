// A byte stream to a Modbus line: a serial port, or a TCP connection (to a
// transparent serial server or a Modbus TCP gateway). The framing sits on
// top (rtu_transport, mbap_transport); the link only moves bytes, waits in
// short slices so that the stop flag ends any wait promptly, and tells a
// closed or failed stream apart from a quiet one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hostlib {

class ByteLink {
public:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Readable, Quiet, Closed, Stopped };

    explicit ByteLink(const std::atomic<bool>* stop) : stop_(stop) {}
    virtual ~ByteLink();
    ByteLink(const ByteLink&) = delete;
    ByteLink& operator=(const ByteLink&) = delete;

    // Makes the link usable (a TCP link connects, with back-off after
    // failures). True when it is; `fresh` tells that it has just been
    // (re)connected. False with the reason when it is not.
    virtual bool Ready(bool& fresh, std::string& why) = 0;
    // The stream is unusable (closed by the peer, failed, out of step): a TCP
    // link closes it and connects again at the next Ready.
    virtual void Drop(const std::string& why) = 0;
    // An exchange went well: a TCP link's back-off starts over.
    virtual void Succeeded() {}
    // A serial port lost and not yet opened again.
    virtual bool Lost() const { return false; }
    // "port /dev/ttyUSB0", "10.0.0.5:4001".
    virtual const std::string& Name() const = 0;

    // Waits until bytes can be read or `until` passes; Closed when the peer
    // hung up or the descriptor failed; Stopped when the stop flag is set.
    Wait WaitReadable(Clock::time_point until);
    // Reads what is there without waiting: the number of bytes (0: none), or
    // -1 when the stream is closed or failed (with the reason).
    long ReadAvailable(uint8_t* buffer, std::size_t size, std::string& why);
    // Writes all bytes by `deadline`; false with the reason if not.
    bool WriteAll(const uint8_t* data, std::size_t length, Clock::time_point deadline, std::string& why);
    bool Stopping() const { return stop_ != nullptr && stop_->load(); }

protected:
    // One write attempt: like write(2).
    virtual long WriteSome(const uint8_t* data, std::size_t length);
    void CloseFd();

    int fd_ = -1;
    const std::atomic<bool>* stop_;
};

// The longest a link waits before it looks at the stop flag again.
constexpr std::chrono::milliseconds kWaitSlice{100};

} // namespace hostlib
