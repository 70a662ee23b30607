/*
 * Separates the JSON stream from descriptor 1 by duplicating the descriptor first and redirecting
 * it second.
 */
#include "json_channel.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "setup_error.h"

namespace hostlib {

std::FILE* SplitStandardOutputForJson()
{
    // Text still buffered would otherwise come out on standard error after the switch.
    std::cout.flush();
    std::fflush(stdout);
    const int json = dup(STDOUT_FILENO);
    if (json < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        throw SetupError(std::string("cannot set up the JSON output: ") + std::strerror(errno));
    }
    std::FILE* out = fdopen(json, "w");
    if (out == nullptr) {
        throw SetupError(std::string("cannot set up the JSON output: ") + std::strerror(errno));
    }
    return out;
}

} // namespace hostlib
