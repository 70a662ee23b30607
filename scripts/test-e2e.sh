#!/usr/bin/env bash
# End-to-end tests of the commissioning probe and the meter simulator: the
# built probe with the built dds3366d.so against the simulator over a socat
# pty pair and over TCP on loopback, fault injection over 50 rounds, history
# restore, and the probe's refusals. Every process is started and stopped by
# the tests themselves; the whole run is bounded.
#
#   scripts/test-e2e.sh                    uses build/ (as ./dev test leaves it)
#   DDS_E2E_BUILD=dir scripts/test-e2e.sh  another build tree
set -euo pipefail
. "$(dirname "$0")/lib/e2e-run.sh"

e2e_need test-e2e socat
e2e_build tools_e2e_tests
e2e_gtest 600 "$BUILD/tools/tests/tools_e2e_tests"
e2e_summary
