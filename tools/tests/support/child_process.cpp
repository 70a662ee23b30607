/*
 * Runs programs and collects their status and output. The constructor forks and redirects the
 * standard streams, Wait polls until the child is reaped and stores its decoded status, and Stop
 * and the destructor build on Wait. Once status_ is set the pid is not signalled or waited for
 * again, since the system may reuse it.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

// A signal maps above 128 as in a shell: SIGTERM (15) gives 143.
int Decode(int raw)
{
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    if (WIFSIGNALED(raw)) {
        return 128 + WTERMSIG(raw);
    }
    return -1;
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
             const std::string& cwd)
{
    // Built before fork, so that the child allocates no memory between fork and exec.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0) {
            _exit(126);
        }
        // Comes after the opens, so relative output paths resolve in the parent's directory, but a
        // relative argv[0] in cwd.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        execv(args[0], args.data());
        // _exit rather than exit: the child must not flush stdio buffers copied from the parent.
        _exit(127);
    }
}

Child::~Child()
{
    if (Running()) {
        Stop(std::chrono::milliseconds(1000));
    }
}

bool Child::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

std::optional<int> Child::Wait(std::chrono::milliseconds limit)
{
    if (status_) {
        return status_;
    }
    const auto due = std::chrono::steady_clock::now() + limit;
    while (true) {
        int raw = 0;
        const pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = Decode(raw);
            return status_;
        }
        if (r < 0) {
            status_ = -1;
            return status_;
        }
        // Tested after waitpid, so a limit of 0 still checks once, as Running needs.
        if (std::chrono::steady_clock::now() >= due) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int Child::Stop(std::chrono::milliseconds grace)
{
    if (status_) {
        return *status_;
    }
    kill(pid_, SIGTERM);
    if (auto s = Wait(grace)) {
        return *s;
    }
    kill(pid_, SIGKILL);
    Wait(std::chrono::milliseconds(5000));
    // Replaces the 137 that Wait stored, so a forced kill reads as -1.
    status_ = -1;
    return -1;
}

Result Run(const std::vector<std::string>& argv, const std::string& dir, std::chrono::milliseconds limit,
           const std::string& cwd)
{
    static std::atomic<int> serial{0};
    const std::string stem = dir + "/run" + std::to_string(++serial);
    Result r;
    {
        Child child(argv, stem + ".out", stem + ".err", cwd);
        const auto status = child.Wait(limit);
        // The comma yields -1 even when the child ends on SIGTERM within Stop's grace.
        r.status = status ? *status : (child.Stop(), -1);
    }
    r.out = ReadFile(stem + ".out");
    r.err = ReadFile(stem + ".err");
    return r;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty line, but blank lines inside the text are kept.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace e2e
