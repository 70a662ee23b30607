// Slowloris clients for tests of an HTTP endpoint on a loopback port: each
// connection sends a request head one byte every `pace` and never ends it;
// and a normal GET timed from its connect to its answer.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A connection to 127.0.0.1:port; -1 on failure.
inline int ConnectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One thread feeds all the connections from the constructor until the destructor. The mutex guards
// stop_ alone: fds_ is filled before the thread starts and is not changed afterwards.
class SlowClients {
public:
    SlowClients(int port, int count, std::chrono::milliseconds pace)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = ConnectLoopback(port);
            // A failed connection is skipped, so Connected can be less than the count asked for.
            if (fd >= 0) {
                fds_.push_back(fd);
            }
        }
        thread_ = std::thread([this, pace] {
            const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
            std::size_t sent = 0;
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                // Once the head is used up, the X-Slow value grows by one letter a turn, and the
                // blank line that would end the request is never sent.
                const char c = sent < head.size() ? head[sent] : 'a';
                ++sent;
                // A full send buffer must not hold up the other connections, and a peer that has
                // closed must not raise SIGPIPE; the result is ignored for both.
                for (const int fd : fds_) {
                    (void)send(fd, &c, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                }
                wake_.wait_for(lock, pace, [this] { return stop_; });
            }
        });
    }
    ~SlowClients()
    {
        {
            // Setting the flag under the mutex keeps the notification from falling between the
            // thread's test of stop_ and its sleep, which would cost a whole pace.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        // The join comes before the closes, so the thread cannot send on a descriptor that is
        // already closed or reused.
        thread_.join();
        for (const int fd : fds_) {
            close(fd);
        }
    }
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    std::size_t Connected() const { return fds_.size(); }

private:
    std::vector<int> fds_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

struct TimedAnswer {
    int status = 0; // 0: no answer
    std::chrono::milliseconds took{0};
};

// GET `path` from 127.0.0.1:port, given up after `limit`.
inline TimedAnswer TimedGet(int port, const std::string& path, std::chrono::milliseconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    httplib::Client c("127.0.0.1", port);
    // Splits the limit into seconds and microseconds: 1500 ms becomes 1 and 500000.
    const auto sec = static_cast<time_t>(limit.count() / 1000);
    const auto usec = static_cast<time_t>((limit.count() % 1000) * 1000);
    c.set_connection_timeout(sec, usec);
    c.set_read_timeout(sec, usec);
    c.set_write_timeout(sec, usec);
    const auto r = c.Get(path.c_str());
    TimedAnswer a;
    a.status = r ? r->status : 0;
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return a;
}

} // namespace test_support
