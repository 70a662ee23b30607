// Child processes for the end-to-end tests: started with fork and exec, their
// standard output and error in files, every wait bounded, and killed when the
// handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The cap of a wait for what should come soon (a server up, a few rounds,
// a process ending): long, since the sanitizer builds run many times slower
// on a loaded machine; a fast one waits no longer for it.
inline constexpr std::chrono::milliseconds kPatience{60000};

class Child {
public:
    // Starts argv[0] with the arguments; stdout and stderr go to the files.
    Child(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
          const std::string& cwd = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status (or 128 + signal) once it has ended within `limit`;
    // nothing if it is still running.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL if it has not ended within `grace`.
    int Stop(std::chrono::milliseconds grace = kPatience);
    bool Running();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Result {
    int status = -1;       // exit status, 128 + signal, or -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs to the end, killed after `limit`.
Result Run(const std::vector<std::string>& argv, const std::string& dir,
           std::chrono::milliseconds limit = std::chrono::milliseconds(60000), const std::string& cwd = "");

std::string ReadFile(const std::string& path);
std::vector<std::string> Lines(const std::string& text);

// Polls `condition` every 20 ms until it holds or `limit` passes.
template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit);

} // namespace e2e

#include <thread>

template <typename F>
bool e2e::WaitFor(F condition, std::chrono::milliseconds limit)
{
    const auto due = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < due) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}
