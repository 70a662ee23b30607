// The Prometheus export's HTTP endpoint (cpp-httplib): GET (and HEAD)
// /metrics answers the exposition; any other path is 404, any other method
// on /metrics 405. It serves on threads of its own: a few connections at a
// time, each dropped when its client sends or reads slower than the
// timeout, and further connections wait in the kernel's listen queue, so
// neither slow nor garbage clients reach the polling threads (the render
// takes a copy of the state under a short lock). More GET paths (the live
// page) can be served beside /metrics, with the same rules.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_route.h"
#include "metrics_settings.h"

namespace httplib {
class Server;
}

namespace hostlib {

class MetricsServer {
public:
    // Listens and starts serving; `render` gives the exposition text,
    // `routes` the answers of further paths. Throws SetupError
    // ("metrics: cannot listen on 127.0.0.1:9366: ...").
    MetricsServer(const MetricsSettings& settings, std::function<std::string()> render,
                  std::vector<HttpRoute> routes = {});
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // The port it listens on (the one chosen when the settings asked for 0).
    int Port() const { return port_; }
    // Ends serving; the connections under way are finished or dropped.
    void Stop();

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> ended_{false}; // the serving thread has returned
    int port_ = 0;
};

} // namespace hostlib
