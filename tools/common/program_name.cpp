/*
 * Keeps one process-wide name that the setter, the getter and the diagnostic writer all reach
 * through the same accessor.
 */
#include "program_name.h"

#include <errno.h>

#include <iostream>

namespace tools {

namespace {

std::string& Name()
{
    // Built on first use, so a call made during static initialisation still finds it.
    static std::string name = program_invocation_short_name;
    return name;
}

} // namespace

void SetProgramName(const std::string& name) { Name() = name; }

const std::string& ProgramName() { return Name(); }

void Diagnostic(const std::string& line)
{
    const std::string text = Name() + ": " + line + "\n";
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
}

} // namespace tools
