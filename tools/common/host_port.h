// "HOST:PORT" as given to --tcp, for example 127.0.0.1:502 or [::1]:502.
#pragma once

#include <optional>
#include <string>

namespace tools {

struct HostPort {
    std::string host;
    std::string port; // decimal, 0 to 65535
};

// Nothing if the text has no host, no port or a port that is not a number
// from 0 to 65535.
std::optional<HostPort> ParseHostPort(const std::string& text);

} // namespace tools
