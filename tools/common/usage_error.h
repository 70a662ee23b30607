// A command line that cannot be used; what() is the one-line reason.
#pragma once

#include <stdexcept>

namespace tools {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace tools
