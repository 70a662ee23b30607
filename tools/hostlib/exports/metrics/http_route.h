// More GET paths on the collector's HTTP endpoint beside /metrics (the live
// page and its JSON), without cpp-httplib in their code: a handler gets the
// query's parameters in order and gives back the whole answer.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hostlib {

struct HttpQuery {
    // As sent, decoded, in order; a name may come more than once.
    std::vector<std::pair<std::string, std::string>> params;
};

struct HttpAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpRoute {
    std::string path; // matched whole, as written ("/", "/api/state")
    std::function<HttpAnswer(const HttpQuery&)> get;
};

} // namespace hostlib
