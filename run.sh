#!/usr/bin/env bash
# Builds the system and runs its main job on the emulated machine.
set -euo pipefail
cd "$(dirname "$0")"
tools/deps.sh
cmake -S . -B out -G Ninja >/dev/null
cmake --build out -j "$(nproc)"
if [ -x out/sim/machine/zdsim ]; then
  exec out/sim/machine/zdsim "$@"
fi
cat <<'MSG'
The emulated machine (zdsim) is not built yet: so far this tree holds the core's runtime
foundation and its unit tests.  Run ./test.sh to build and exercise what exists.
MSG
