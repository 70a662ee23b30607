// The collector's diagnostic lines on standard error ("dds3366d-collect: ..."),
// each written in one piece, since several bus threads write them (the
// program name is set at start, see program_name.h).
#pragma once

#include <string>

namespace collect {

void Note(const std::string& line);

} // namespace collect
