// Outcome of the last register write (writeResult_), as the host reads it
// back with any code the meter does not handle itself.
#pragma once

namespace dds {

constexpr int kWritePending = -1;     // sent, or nothing written yet
constexpr int kWriteAcknowledged = 1; // the meter echoed what was written
constexpr int kWriteFailed = 3;       // the echo did not match, or the write was refused

} // namespace dds
