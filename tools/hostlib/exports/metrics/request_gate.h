// The waiting room of the HTTP endpoint: accepted connections wait here,
// all watched by one thread, until their request head (request line and
// headers) is in, under one deadline per connection from its accept. Only
// then does a worker take the connection, so a client that sends slowly
// holds a descriptor and a few bytes, never a worker, and is dropped at its
// deadline however it paces its bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hostlib {

class RequestGate {
public:
    using Clock = std::chrono::steady_clock;
    // Called on a worker with a connection whose head is in: the bytes read
    // so far (the head and perhaps more), and the connection's deadline.
    // It owns the descriptor from then on.
    using Serve = std::function<void(int fd, std::string received, Clock::time_point deadline)>;

    static constexpr std::size_t kMaxHead = 8192;  // longer heads get 431
    static constexpr std::size_t kMaxWaiting = 512; // beyond it the oldest waiting connection is dropped

    RequestGate(int workers, std::chrono::milliseconds timeout, Serve serve);
    ~RequestGate();
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    // Takes an accepted connection (and its descriptor); never blocks.
    void Admit(int fd);
    // Closes the waiting connections and ends the threads once the
    // connections under way are served.
    void Stop();

private:
    struct Waiting {
        int fd;
        Clock::time_point deadline;
        std::string received;
    };

    void Watch();
    void Work();
    void Wake();

    const std::chrono::milliseconds timeout_;
    const Serve serve_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<int> admitted_;   // accepted, not yet watched
    std::deque<Waiting> served_;  // heads in, for the workers
    bool stopping_ = false;

    std::thread watcher_;
    std::vector<std::thread> workers_;
};

} // namespace hostlib
