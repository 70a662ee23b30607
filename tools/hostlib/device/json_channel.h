// With --json, standard output carries only the front-end's JSON. The real
// standard output is kept for it, and file descriptor 1 is pointed at
// standard error, so that whatever else writes to standard output (the
// plug-in's diagnostic lines) ends up there.
#pragma once

#include <cstdio>

namespace hostlib {

// The stream for the JSON lines. Throws SetupError when the descriptors
// cannot be rearranged.
std::FILE* SplitStandardOutputForJson();

} // namespace hostlib
