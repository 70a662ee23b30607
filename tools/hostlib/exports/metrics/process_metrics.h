// The standard process_* families of the Prometheus client libraries, read
// from /proc/self: process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_start_time_seconds, process_open_fds
// and process_max_fds. A family that cannot be read is left out.
#pragma once

#include <string>

namespace hostlib {

// Each sample with `labels` (Labels() form, or "").
void AppendProcessFamilies(std::string& out, const std::string& labels);

} // namespace hostlib
