// The collector's JSON lines: every bus thread writes to one stream, each
// line whole (one write under a lock, flushed), so lines never interleave and
// a stop leaves no half line behind.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace collect {

class LineWriter {
public:
    // Writes to `out` (not closed here).
    explicit LineWriter(std::FILE* out) : out_(out) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Writes `line` and a newline. A failed write is reported on standard
    // error once; false when the line was not written.
    bool Write(const std::string& line);

private:
    std::mutex mutex_;
    std::FILE* out_;
    bool failed_ = false;
};

} // namespace collect
