// Runs a body on a thread of its own and waits for it at most a given time.
// A body still running then is a hang: the process ends with a message
// (the hung thread may hold the device's lock, so the test cannot go on),
// which fails the test instead of stalling the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

inline void RunWithin(const std::string& what, std::chrono::seconds limit,
                      const std::function<void()>& body)
{
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    std::thread t([state, &body] {
        std::exception_ptr error;
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> g(state->m);
        state->error = error;
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->m);
    if (!state->cv.wait_for(lock, limit, [&] { return state->done; })) {
        std::fprintf(stderr, "%s: still running after %lld s (hang)\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    lock.unlock();
    t.join();
    if (state->error) {
        std::rethrow_exception(state->error);
    }
}
