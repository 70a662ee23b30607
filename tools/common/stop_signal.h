// SIGINT and SIGTERM ask a tool to stop cleanly; SIGPIPE is ignored so that a
// closed peer shows as a write error instead of ending the process.
#pragma once

#include <atomic>

namespace tools {

// Installs the handlers and returns the flag they set.
std::atomic<bool>& InstallStopSignals();

} // namespace tools
