// The name a tool puts before its diagnostic lines ("dds3366d-probe: ..."),
// so that the shared host library speaks with the voice of the front-end
// that runs it.
#pragma once

#include <string>

namespace tools {

// Set once at start, before any thread is started.
void SetProgramName(const std::string& name);
// The name set, or the executable's own name.
const std::string& ProgramName();
// "<name>: <line>" on standard error, written in one piece.
void Diagnostic(const std::string& line);

} // namespace tools
