// The Prometheus export's settings (and the live page's, which shares its
// endpoint), as the collector's configuration fills them.
#pragma once

#include <string>
#include <vector>

namespace hostlib {

struct MetricsSettings {
    std::string host = "127.0.0.1"; // listen address; "0.0.0.0" or "::" for every interface
    int port = 9366;                 // 0: any free port (MetricsServer::Port() tells which)
    int threads = 2;                 // requests answered at once
    int timeoutMs = 5000;            // from accept to the request's end; and for reading the answer
    std::vector<std::string> allowedHosts; // Host names answered beside the address and localhost
    bool page = true;                // also serve the live page at / (tools/page/page_api.h)
};

} // namespace hostlib
