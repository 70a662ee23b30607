/*
 * Repeats write() from the first byte not yet accepted until none are left or a call fails.
 */
#include "write_fully.h"

#include <unistd.h>

#include <cerrno>

namespace tools {

bool WriteFully(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A write() that returns 0 sets no errno, so the caller would otherwise report a
                // stale one.
                errno = ENOSPC;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace tools
