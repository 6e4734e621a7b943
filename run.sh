#!/usr/bin/env bash
# Builds the system and runs its main job: the emulated machine serving its nodes until
# Ctrl-C (zdsim --help for options; --seconds N for the timed run of the core's start-up).
set -euo pipefail
cd "$(dirname "$0")"
tools/deps.sh
cmake -S . -B out -G Ninja >/dev/null
# Only what runs here: the machine, the administrator's tools and the monitoring service with
# its library (the tests and benchmarks are ./test.sh's business).
cmake --build out -j "$(nproc)" --target zdsim zdadm zdsgio zd_service zdvbapi
exec out/sim/machine/zdsim "$@"
