// A device's JSON settings file, read the way a host must: only a regular
// file of at most 16 MiB (a directory, a FIFO or a device is refused before
// it is read), one JSON value and nothing after it, and a parse error that
// keeps its reason.
#pragma once

#include <cstddef>
#include <string>

#include <json/json.h>

namespace hostlib {

constexpr std::size_t kMaxSettingsBytes = 16u << 20;

// Throws SetupError with a one-line reason ("settings F are not valid JSON:
// Line 2, Column 1: Missing ',' or '}' in object declaration"; a missing
// file with a relative path names the working directory).
Json::Value LoadSettingsFile(const std::string& path);

} // namespace hostlib
