/*
 * Hands each line unchanged to the diagnostic writer shared by the tools.
 */
#include "note.h"

#include "program_name.h"

namespace collect {

void Note(const std::string& line) { tools::Diagnostic(line); }

} // namespace collect
