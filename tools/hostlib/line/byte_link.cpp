/*
 * Waits on, reads from and writes to one descriptor, checking the stop flag between slices of
 * waiting. A caller waits with WaitReadable and then takes the bytes with ReadAvailable, while
 * WriteAll does its own waiting and sends through the virtual WriteSome. They share fd_, where a
 * negative value means closed.
 */
#include "byte_link.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "poll_wait.h"

namespace hostlib {

namespace {

// The rest of the wait until `until`, in slices so that the stop flag is seen.
std::chrono::nanoseconds Slice(ByteLink::Clock::time_point until)
{
    // With 250 ms left, successive waits get 100, 100 and 50 ms; a deadline already passed gives
    // zero, not a negative wait.
    const auto left = until - ByteLink::Clock::now();
    if (left <= ByteLink::Clock::duration::zero()) {
        return std::chrono::nanoseconds::zero();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<ByteLink::Clock::duration>(left, kWaitSlice));
}

} // namespace

ByteLink::~ByteLink() { CloseFd(); }

void ByteLink::CloseFd()
{
    if (fd_ >= 0) {
        close(fd_);
        // Makes a second call do nothing, so the destructor may follow an earlier close.
        fd_ = -1;
    }
}

ByteLink::Wait ByteLink::WaitReadable(Clock::time_point until)
{
    while (true) {
        if (Stopping()) {
            return Wait::Stopped;
        }
        if (fd_ < 0) {
            return Wait::Closed;
        }
        pollfd p{fd_, POLLIN, 0};
        const auto slice = Slice(until);
        const int rc = tools::PollFor(&p, 1, slice);
        // A signal that interrupts the poll is no failure; the loop goes on unless the time is up.
        if (rc < 0 && errno != EINTR) {
            return Wait::Closed;
        }
        if (rc > 0) {
            // Checked before any hang-up flag, because a peer that has closed may have left bytes
            // to read.
            if (p.revents & POLLIN) {
                return Wait::Readable;
            }
            // Hung up or failed, with nothing left to read.
            return Wait::Closed;
        }
        // Comes after the poll, so even a deadline already passed gets one look at the descriptor.
        if (slice.count() == 0 || Clock::now() >= until) {
            return Wait::Quiet;
        }
    }
}

long ByteLink::ReadAvailable(uint8_t* buffer, std::size_t size, std::string& why)
{
    if (fd_ < 0) {
        why = "not open";
        return -1;
    }
    while (true) {
        const ssize_t n = read(fd_, buffer, size);
        if (n > 0) {
            return static_cast<long>(n);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        // End of stream after poll said readable: the peer hung up.
        why = n == 0 ? std::string("closed by the other end") : std::string("read failed: ") + std::strerror(errno);
        return -1;
    }
}

long ByteLink::WriteSome(const uint8_t* data, std::size_t length)
{
    return static_cast<long>(write(fd_, data, length));
}

bool ByteLink::WriteAll(const uint8_t* data, std::size_t length, Clock::time_point deadline, std::string& why)
{
    std::size_t done = 0;
    while (done < length) {
        if (fd_ < 0) {
            why = "not open";
            return false;
        }
        const long n = WriteSome(data + done, length - done);
        if (n > 0) {
            // A write may take only part: if 4 of 10 bytes go out, the next try sends 6 from
            // offset 4.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            why = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        // The stop flag and the deadline count only once a write takes nothing; bytes accepted at
        // once go out even after the deadline.
        if (Stopping()) {
            why = "interrupted";
            return false;
        }
        if (Clock::now() >= deadline) {
            why = "the request could not be sent in time";
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        // The result is not needed: the next write attempt shows whether there is room or an
        // error.
        tools::PollFor(&p, 1, Slice(deadline));
    }
    return true;
}

} // namespace hostlib
