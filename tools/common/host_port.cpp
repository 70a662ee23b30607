/*
 * Splits an address text into host and port, refusing malformed input with an empty result instead
 * of an exception.
 */
#include "host_port.h"

#include <cctype>

namespace tools {

std::optional<HostPort> ParseHostPort(const std::string& text)
{
    // Taking the last colon leaves those of an IPv6 address in the host.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) {
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // At most five digits means the sum below cannot overflow.
    if (host.empty() || port.size() > 5) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    // Rebuilding the port from its value drops leading zeros: "00502" becomes "502".
    return HostPort{host, std::to_string(value)};
}

} // namespace tools
