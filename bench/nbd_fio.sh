#!/usr/bin/env bash
# fio's nbd engine against an NBD export of zdsim and against `nbdkit memory` of the same
# size, with the same jobs, in one run.  Each job runs ROUNDS times on each server, the two
# servers taking turns (and turns at going first), so that a change in the machine's load
# meets both; prints each server's range, and the range and median of the rounds' ratios
# (zdsim / nbdkit).  Goals (bench/README.md): 0.9x or better for 4 KiB random reads, 0.6x or
# better for 1 MiB writes.
#   4 KiB random reads, iodepth 32; 1 MiB sequential writes, iodepth 32.
#
# usage: bench/nbd_fio.sh [seconds per job]        (default 10; a built tree in ./out)
# Environment:
#   ROUNDS        runs of each job on each server (default 3)
#   the servers' set-up (SERVER_CPUS, ZDSIM, ZDSIM_ARGS, EXPORT, ZDADM) as
#   bench/nbd_servers.sh describes it: when the export is not there, a RAID0 of the four
#   disks (1 GB) is made with zdadm
# The test build's memory-backed disk instead of an array:
#   ZDSIM=out/tests/machine/zdsim_testhost ZDSIM_ARGS= \
#   ZDSIM_TEST_TARGETS="0:0:QUILLMAR:Array 01:1.00:2097152" bench/nbd_fio.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
# shellcheck source=bench/nbd_servers.sh
. bench/nbd_servers.sh

# bandwidth (KiB/s) and IOPS of one job: rw bs uri
job() {
  fio --name=bench --ioengine=nbd --uri="$3" --rw="$1" --bs="$2" --iodepth=32 --size="$size" \
      --time_based --runtime="$seconds" --output-format=terse --terse-version=3 --norandommap \
      --randrepeat=1 2>/dev/null |
    awk -F';' -v rw="$1" '$1 == "3" { if (rw ~ /read/) print $7, $8; else print $48, $49 }'
}

# The value a job measures: rw bs unit uri
value() {
  local bw iops
  read -r bw iops <<< "$(job "$1" "$2" "$4")"
  if [ "$3" = iops ]; then echo "$iops"; else echo "$bw"; fi
}
# "min-max" of numbers
range() { tr ' ' '\n' <<< "$*" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
median() { tr ' ' '\n' <<< "$*" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

rounds=${ROUNDS:-3}
printf "%-24s %24s %24s %12s %7s\n" "job ($rounds rounds)" "zdsim" "nbdkit memory" "ratios" "median"
for spec in "randread 4k iops" "write 1m KiB/s"; do
  set -- $spec
  zs=() ks=() ratios=()
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
      z=$(value "$1" "$2" "$3" "$zuri"); k=$(value "$1" "$2" "$3" "$kuri")
    else
      k=$(value "$1" "$2" "$3" "$kuri"); z=$(value "$1" "$2" "$3" "$zuri")
    fi
    zs+=("$z"); ks+=("$k")
    # (parenthesised: a bare ">" in printf is a redirection)
    ratios+=("$(awk -v a="$z" -v b="$k" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')")
  done
  printf "%-24s %24s %24s %12s %6sx\n" "$1 $2 ($3)" "$(range "${zs[*]}")" "$(range "${ks[*]}")" \
    "$(range "${ratios[*]}")" "$(median "${ratios[*]}")"
done
