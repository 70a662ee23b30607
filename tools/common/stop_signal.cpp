/*
 * Routes SIGINT and SIGTERM to one handler that only sets a process-wide atomic flag.
 */
#include "stop_signal.h"

#include <csignal>

namespace tools {

namespace {

std::atomic<bool> g_stop{false};

extern "C" void OnStopSignal(int) { g_stop.store(true); }

} // namespace

std::atomic<bool>& InstallStopSignals()
{
    // sa_flags stays zero, without SA_RESTART, so a blocking call can end with EINTR and let its
    // caller see the flag.
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return g_stop;
}

} // namespace tools
