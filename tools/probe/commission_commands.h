// The probe's commissioning commands: `scan` (the meters on a line),
// `set-address` and `set-line` (a meter's register 507 or 550 changed and
// read back). The work is the host library's (hostlib/commission/); this is
// their command line and output.
#pragma once

#include <string>

namespace probe {

// True when argv[1] names one of the commands.
bool IsCommissionCommand(const std::string& word);
// Runs the command (argv[0] is its name). Exit status: 0 done (scan: a meter
// found), 2 bad arguments, a setup failure or a refused change, 3 nothing
// found or a change not confirmed.
int RunCommissionCommand(int argc, char** argv);

} // namespace probe
