/*
 * Moves descriptor 1 away from the real standard output and back. The constructor saves the real
 * one, opens output_ on it and puts a pipe or /dev/null in its place; the destructor reverses
 * this. With a handler, the reading thread and Drain both take bytes from the pipe into pending_
 * and hand over the complete lines under mutex_, so a line begun in one read can be finished by
 * the other's. FileStreamBuf lets C++ streams write to a C stream, such as the kept output.
 */
#include "plugin_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>

#include "program_name.h"
#include "setup_error.h"

namespace hostlib {

namespace {

[[noreturn]] void Fail(const char* what)
{
    throw SetupError(std::string("cannot take the plug-in's lines off standard output: ") + what + ": " +
                     std::strerror(errno));
}

} // namespace

PluginLines::PluginLines(Handler handler) : handler_(std::move(handler))
{
    // Text buffered earlier belongs to the real output, so it is flushed before descriptor 1
    // changes.
    std::cout.flush();
    std::fflush(stdout);
    int fds[2];
    if (!handler_) {
        // Dropped: descriptor 1 (for anything that writes to it directly)
        // goes to /dev/null, and a pipe end that is never read stands in
        // for the reader's.
        fds[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
        fds[0] = -1;
        if (fds[1] < 0) {
            Fail("/dev/null");
        }
    } else if (pipe(fds) != 0) {
        Fail("pipe");
    }
    savedStdout_ = dup(STDOUT_FILENO);
    // The read end must not block, since TakeAvailable reads until the pipe is empty and does so
    // with mutex_ held.
    if (savedStdout_ < 0 ||
        (fds[0] >= 0 && (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0 || fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0)) ||
        fcntl(savedStdout_, F_SETFD, FD_CLOEXEC) != 0) {
        // close may change errno, which Fail reads for its message.
        const int err = errno;
        if (fds[0] >= 0) {
            close(fds[0]);
        }
        close(fds[1]);
        if (savedStdout_ >= 0) {
            close(savedStdout_);
        }
        errno = err;
        Fail("descriptors");
    }
    // output_ gets a duplicate of its own, so that closing it leaves savedStdout_ for the
    // destructor.
    const int outputFd = fcntl(savedStdout_, F_DUPFD_CLOEXEC, 0);
    output_ = outputFd < 0 ? nullptr : fdopen(outputFd, "w");
    if (output_ == nullptr || dup2(fds[1], STDOUT_FILENO) < 0) {
        const int err = errno;
        if (output_ != nullptr) {
            std::fclose(output_);
        } else if (outputFd >= 0) {
            close(outputFd);
        }
        if (fds[0] >= 0) {
            close(fds[0]);
        }
        close(fds[1]);
        close(savedStdout_);
        errno = err;
        Fail("standard output");
    }
    // With this copy left open, the reader would not see the pipe's end when the destructor
    // replaces descriptor 1.
    close(fds[1]);
    readEnd_ = fds[0];
    if (!handler_) {
        savedCout_ = std::cout.rdbuf(&null_);
        return;
    }
    reader_ = std::thread([this] { Read(); });
}

PluginLines::~PluginLines()
{
    std::cout.flush();
    std::fflush(stdout);
    // Descriptor 1 was the pipe's only write end: the reader sees its end.
    dup2(savedStdout_, STDOUT_FILENO);
    close(savedStdout_);
    if (!handler_) {
        std::cout.rdbuf(savedCout_);
        if (output_ != nullptr) {
            std::fclose(output_);
        }
        return;
    }
    // Joined before the last pass, because the thread uses readEnd_ and takes mutex_ until it
    // ends.
    reader_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TakeAvailable();
        HandOver(true);
    }
    close(readEnd_);
    if (output_ != nullptr) {
        std::fclose(output_);
    }
}

bool PluginLines::TakeAvailable()
{
    char buffer[4096];
    while (true) {
        const ssize_t n = read(readEnd_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A pipe that is empty for now gives true; its end (0 bytes read) or another error gives
        // false, which ends the reader.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void PluginLines::HandOver(bool all)
{
    std::size_t start = 0;
    // With "ab\ncd" pending, "ab" is handed over and "cd" waits for its newline, or for the
    // destructor's call with `all` set.
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        handler_(pending_.substr(start, nl - start));
    }
    pending_.erase(0, start);
    if (all && !pending_.empty()) {
        handler_(pending_);
        pending_.clear();
    }
}

void PluginLines::Read()
{
    while (true) {
        pollfd p{readEnd_, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Drain may have emptied the pipe after poll returned; the read then finds nothing and the
        // loop goes on.
        const bool open = TakeAvailable();
        HandOver(false);
        if (!open) {
            return;
        }
    }
}

void PluginLines::Drain()
{
    std::cout.flush();
    std::fflush(stdout);
    if (!handler_) {
        return;
    }
    // If the reader is busy handing over lines, the lock waits for it to finish; what is left is
    // then handed over on the calling thread.
    std::lock_guard<std::mutex> lock(mutex_);
    TakeAvailable();
    HandOver(false);
}

std::string ClockStamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return text;
}

PluginLines::Handler PluginLineNotes(bool show)
{
    if (!show) {
        return {};
    }
    return [](const std::string& line) { tools::Diagnostic(ClockStamp() + " plug-in: " + line); };
}

FileStreamBuf::int_type FileStreamBuf::overflow(int_type c)
{
    // An end-of-file argument carries no character to write, so success is reported without
    // output.
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    return std::fputc(traits_type::to_char_type(c), file_) == EOF ? traits_type::eof() : c;
}

std::streamsize FileStreamBuf::xsputn(const char* s, std::streamsize n)
{
    // A count shorter than n tells the ostream that the write failed.
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), file_));
}

int FileStreamBuf::sync() { return std::fflush(file_) == 0 ? 0 : -1; }

} // namespace hostlib
