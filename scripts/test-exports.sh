#!/usr/bin/env bash
# End-to-end tests of the exports against real servers: a mosquitto broker
# (plain, password file, TLS with certificates made by openssl) captured by
# mosquitto_sub, promtool on a scrape of /metrics, and a Prometheus server
# scraping it. Every server is started and stopped by its test on a free
# loopback port; the whole run is bounded.
#
#   scripts/test-exports.sh                    uses build/ (as ./dev test leaves it)
#   DDS_E2E_BUILD=dir scripts/test-exports.sh  another build tree
set -euo pipefail
. "$(dirname "$0")/lib/e2e-run.sh"

e2e_need test-exports mosquitto mosquitto_sub mosquitto_pub mosquitto_passwd openssl promtool prometheus
e2e_build tools_e2e_exports
e2e_gtest 600 "$BUILD/tools/tests/tools_e2e_exports"
e2e_summary
