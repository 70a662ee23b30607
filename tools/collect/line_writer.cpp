/*
 * Joins line and newline before taking the lock, so threads wait only for the write and flush.
 */
#include "line_writer.h"

#include <cerrno>
#include <cstring>

#include "note.h"

namespace collect {

bool LineWriter::Write(const std::string& line)
{
    std::string whole;
    whole.reserve(line.size() + 1);
    whole += line;
    whole += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    // The flush counts too: a full disk may show only there.
    const bool ok = std::fwrite(whole.data(), 1, whole.size(), out_) == whole.size() && std::fflush(out_) == 0;
    if (!ok && !failed_) {
        failed_ = true;
        Note(std::string("cannot write the JSON lines: ") + std::strerror(errno));
    }
    return ok;
}

} // namespace collect
