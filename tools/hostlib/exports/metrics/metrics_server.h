// The Prometheus export's HTTP endpoint (cpp-httplib): GET (and HEAD)
// /metrics answers the exposition; any other path is 404, any other method
// on /metrics 405, a Host it is not known by 421. It serves on threads of
// its own: each connection has until its deadline (the timeout from its
// accept) to send its request, and waits for it without holding a worker
// (request_gate.h); a few requests are answered at a time, each dropped
// when its client reads the answer slower than the timeout. So neither
// slow nor garbage clients hold up other clients or reach the polling
// threads (the render takes a copy of the state under a short lock). More
// GET paths (the live page) can be served beside /metrics, with the same
// rules. Every answer says nosniff and, unless its route says otherwise,
// no-store.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_route.h"
#include "metrics_settings.h"

namespace hostlib {

class GatedServer;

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
    std::unique_ptr<GatedServer> server_;
    std::thread thread_;
    std::atomic<bool> ended_{false}; // the serving thread has returned
    int port_ = 0;
};

} // namespace hostlib
