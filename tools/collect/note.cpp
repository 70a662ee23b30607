#include "note.h"

#include <cstdio>

namespace collect {

void Note(const std::string& line)
{
    const std::string whole = "dds3366d-collect: " + line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

} // namespace collect
