#!/usr/bin/env bash
# Many large NBD reads in flight: fio's nbd engine reading 1 MiB blocks at random, one job
# against eight (iodepth 64 each: 512 MiB asked for at once), from a zdsim export and from
# `nbdkit memory` of the same size, the two servers taking turns at going first.  Prints each
# job's bandwidth, its ratio to nbdkit, and how the eight jobs' ratio compares with the one
# job's (goal: no worse, so 1.0x or better within the machine's noise).  A run in which fio
# reports an error says so and fails.
#
# zdsim moves every byte through its one simulated CPU, while nbdkit spreads its connections
# over the host's cores: SERVER_CPUS gives both servers the same cores, FIO_CPUS gives fio
# others.
#
# usage: bench/nbd_fio_load.sh [seconds per job] [rounds]   (default 10 and 2; a built tree in ./out)
# Environment: FIO_CPUS, cores of fio such as 4-7 (default: not pinned); the servers' set-up
# (SERVER_CPUS, ZDSIM, ZDSIM_ARGS, EXPORT, ZDADM) as bench/nbd_servers.sh describes it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${2:-2}
# shellcheck source=bench/nbd_servers.sh
. bench/nbd_servers.sh
fio_cpus=${FIO_CPUS-}

# Bandwidth (KiB/s) of `jobs` jobs reading from `uri`; fio's errors are noted in $work/errors.
job() {
  local line
  line=$(on "$fio_cpus" fio --name=load --ioengine=nbd --uri="$2" --rw=randread --bs=1M --iodepth=64 --numjobs="$1" \
             --size="$size" --time_based --runtime="$seconds" --group_reporting --norandommap \
             --randrepeat=1 --output-format=terse --terse-version=3 2>/dev/null | awk -F';' '$1 == "3"' | head -1)
  # Field 5 is fio's error number, field 7 the read bandwidth.
  if [ -z "$line" ] || [ "$(cut -d';' -f5 <<< "$line")" != 0 ]; then
    echo "fio reported error ${line:+$(cut -d';' -f5 <<< "$line")} ($1 jobs, $2)" | tee -a "$work/errors" >&2
  fi
  cut -d';' -f7 <<< "${line:-;;;;;;0}"
}

printf "%-26s %14s %14s %8s\n" "1 MiB random reads" "zdsim KiB/s" "nbdkit KiB/s" "ratio"
declare -A ratio
for jobs in 1 8; do
  zsum=0
  ksum=0
  for round in $(seq "$rounds"); do
    # The servers take turns at going first.
    if [ $((round % 2)) = 1 ]; then
      z=$(job "$jobs" "$zuri"); k=$(job "$jobs" "$kuri")
    else
      k=$(job "$jobs" "$kuri"); z=$(job "$jobs" "$zuri")
    fi
    zsum=$((zsum + z))
    ksum=$((ksum + k))
  done
  ratio[$jobs]=$(awk -v a="$zsum" -v b="$ksum" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf "%-26s %14s %14s %7sx\n" "$jobs job(s) x iodepth 64" "$((zsum / rounds))" "$((ksum / rounds))" "${ratio[$jobs]}"
done
printf "8 jobs' ratio / 1 job's: %sx (goal: 1.0x or better)\n" \
  "$(awk -v a="${ratio[8]}" -v b="${ratio[1]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
if [ -s "$work/errors" ]; then
  echo "$(wc -l < "$work/errors") fio run(s) reported errors"
  exit 1
fi
