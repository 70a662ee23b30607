// write() until every byte is written, through EINTR and short writes.
#pragma once

#include <cstddef>

namespace tools {

// False with errno set when a write fails (ENOSPC for one that writes nothing).
bool WriteFully(int fd, const char* data, std::size_t size);

} // namespace tools
