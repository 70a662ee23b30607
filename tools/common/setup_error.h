// A failure that stops a front-end before it polls (no such port, plug-in not
// loadable, settings rejected): exit status 2 with the reason in one line.
#pragma once

#include <stdexcept>

namespace hostlib {

struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace hostlib
