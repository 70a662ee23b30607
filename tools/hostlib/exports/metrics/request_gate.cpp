/*
 * Holds accepted connections on one watcher thread until their request head is in, then queues
 * them for a few worker threads that run the serve callback. Admit puts a descriptor in admitted_
 * and wakes the watcher's poll through a pipe; the watcher moves it to its own waiting list, and
 * with a complete head on to served_. The mutex guards admitted_, served_ and stopping_, while the
 * waiting list needs no lock because only the watcher touches it. Connections that are late, too
 * long or too many get a short answer and are closed.
 */
#include "request_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace hostlib {

namespace {

// A short fixed answer for a connection that gets no further, sent without
// waiting (a client that reads nothing just loses it), and the close.
void Refuse(int fd, int status, const char* reason, const std::string& text)
{
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                               "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                               "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
                               "Cache-Control: no-store\r\n\r\n" +
                               text;
    (void)send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // The descriptor ends here: callers must drop the entry or set it to -1, since the system may
    // give the number to a new connection.
    close(fd);
}

bool HeadIsIn(const std::string& received)
{
    // The whole text is searched each time, as the blank line may be split between two reads.
    return received.find("\r\n\r\n") != std::string::npos || received.find("\n\n") != std::string::npos;
}

} // namespace

RequestGate::RequestGate(int workers, std::chrono::milliseconds timeout, Serve serve)
    : timeout_(timeout), serve_(std::move(serve))
{
    int fds[2];
    // Non-blocking at both ends: Wake must not wait on a full pipe, and the watcher's drain loop
    // ends when a read finds it empty.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "metrics: cannot make a pipe");
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    watcher_ = std::thread([this] { Watch(); });
    for (int i = 0; i < std::max(workers, 1); ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

RequestGate::~RequestGate() { Stop(); }

void RequestGate::Admit(int fd)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            // The gate owns the descriptor from this call on, so after a stop it closes it itself.
            close(fd);
            return;
        }
        admitted_.push_back(fd);
    }
    Wake();
}

void RequestGate::Wake()
{
    const char byte = 1;
    if (write(wakeWrite_, &byte, 1) < 0) {
        // full: a wake-up is pending anyway
    }
}

void RequestGate::Stop()
{
    {
        // The watcher is joined before the workers because it still fills served_, and the pipe is
        // closed last because the watcher polls it. A repeated call finds the watcher joined and
        // returns.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !watcher_.joinable()) {
            return;
        }
        stopping_ = true;
    }
    Wake();
    if (watcher_.joinable()) {
        watcher_.join();
    }
    ready_.notify_all();
    for (auto& t : workers_) {
        t.join();
    }
    workers_.clear();
    close(wakeRead_);
    close(wakeWrite_);
}

void RequestGate::Watch()
{
    std::deque<Waiting> waiting; // in order of admission, so of deadline
    std::vector<pollfd> polled;
    for (;;) {
        polled.assign(1, pollfd{wakeRead_, POLLIN, 0});
        for (const auto& w : waiting) {
            polled.push_back(pollfd{w.fd, POLLIN, 0});
        }
        // With nobody waiting, poll sleeps until a wake-up. Otherwise the front entry has the
        // earliest deadline: 0.4 ms left is rounded up to 1, so poll does not spin, and a past
        // deadline becomes 0, as a negative wait would have no end.
        int wait = -1;
        if (!waiting.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting.front().deadline - Clock::now());
            wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        if (poll(polled.data(), polled.size(), wait) < 0 && errno != EINTR) {
            continue;
        }
        const auto now = Clock::now();
        // Reads first, over the entries polled (admissions below go after them).
        std::vector<Waiting> done;
        for (std::size_t i = 1; i < polled.size(); ++i) {
            Waiting& w = waiting[i - 1];
            if (w.fd < 0 || polled[i].revents == 0) {
                continue;
            }
            char buf[2048];
            // One byte beyond the limit may be read, which tells a full head from one too long:
            // with kMaxHead - 10 bytes held, room is 11.
            const std::size_t room = kMaxHead + 1 - std::min(w.received.size(), kMaxHead);
            const ssize_t n = recv(w.fd, buf, std::min(sizeof buf, room), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            if (n <= 0) { // gone before its request was in
                close(w.fd);
                w.fd = -1;
                continue;
            }
            w.received.append(buf, static_cast<std::size_t>(n));
            if (HeadIsIn(w.received)) {
                done.push_back(std::move(w));
                // Moving leaves the number in place, so -1 keeps the loops below from closing a
                // connection now handed on.
                w.fd = -1;
            } else if (w.received.size() > kMaxHead) {
                Refuse(w.fd, 431, "Request Header Fields Too Large",
                       "431 request header fields too large: at most " + std::to_string(kMaxHead) + " bytes\n");
                w.fd = -1;
            }
        }
        for (auto& w : waiting) {
            if (w.fd >= 0 && w.deadline <= now) {
                Refuse(w.fd, 408, "Request Timeout",
                       "408 request timeout: the request did not arrive within " + std::to_string(timeout_.count()) +
                           " ms\n");
                w.fd = -1;
            }
        }
        // Erased only now, because polled[i] belongs to waiting[i - 1] during the reads; the
        // order, and so that of the deadlines, is kept.
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [](const Waiting& w) { return w.fd < 0; }),
                      waiting.end());

        // Drained before the admissions are taken: one made after it wakes the next poll.
        char drain[64];
        while (read(wakeRead_, drain, sizeof drain) > 0) {
        }
        std::vector<int> admitted;
        bool stopping = false;
        {
            // Taking the admissions and the stop flag under one lock means that none is left
            // behind at a stop: a later Admit sees the flag.
            std::lock_guard<std::mutex> lock(mutex_);
            admitted.swap(admitted_);
            stopping = stopping_;
            for (auto& w : done) {
                if (served_.size() >= kMaxWaiting) {
                    Refuse(w.fd, 503, "Service Unavailable", "503 service unavailable: too many requests at once\n");
                } else {
                    served_.push_back(std::move(w));
                }
            }
        }
        if (!done.empty()) {
            ready_.notify_all();
        }
        for (const int fd : admitted) {
            waiting.push_back(Waiting{fd, now + timeout_, std::string()});
        }
        while (waiting.size() > kMaxWaiting) { // the oldest has had the longest to send its request
            Refuse(waiting.front().fd, 503, "Service Unavailable",
                   "503 service unavailable: too many connections at once\n");
            waiting.pop_front();
        }
        if (stopping) {
            for (const auto& w : waiting) {
                close(w.fd);
            }
            return;
        }
    }
}

void RequestGate::Work()
{
    for (;;) {
        Waiting w;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !served_.empty(); });
            // Queued requests come before the stop: a worker leaves only when it finds the queue
            // empty.
            if (served_.empty()) {
                return;
            }
            w = std::move(served_.front());
            served_.pop_front();
        }
        // Called without the lock, so that the watcher and other workers go on meanwhile; the
        // callback takes over the descriptor and what remains of its deadline.
        serve_(w.fd, std::move(w.received), w.deadline);
    }
}

} // namespace hostlib
