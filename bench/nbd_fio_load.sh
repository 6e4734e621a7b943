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
# Environment:
#   SERVER_CPUS   cores of both servers, a taskset list such as 2,3 (default: not pinned)
#   FIO_CPUS      cores of fio, such as 4-7 (default: not pinned)
#   ZDSIM         the zdsim program (default out/sim/machine/zdsim)
#   ZDSIM_ARGS    its arguments beyond --daemon/--root/--dir (default: drives without
#                 latency, 1 GB images: "--no-drive-latency --disk-size 1G")
#   EXPORT        the export to measure (default sda)
#   ZDADM         zdadm (default out/apps/commands/zdadm/zdadm): when the export is not
#                 there, a RAID0 of the four disks (1 GB) is made with it
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${2:-2}
zdsim=${ZDSIM:-out/sim/machine/zdsim}
export_name=${EXPORT:-sda}
work=$(mktemp -d /tmp/zd_nbd_load.XXXXXX)
root=$work/root
nbdkit_pid=""
cleanup() {
  if [ -f "$root/var/run/zdsim.pid" ]; then kill -TERM "$(cat "$root/var/run/zdsim.pid")" 2>/dev/null || true; fi
  if [ -n "$nbdkit_pid" ]; then kill "$nbdkit_pid" 2>/dev/null || true; fi
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

server_cpus=${SERVER_CPUS-}
fio_cpus=${FIO_CPUS-}
on() {  # runs the rest pinned to the cores $1 names (none: as it is)
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

zdsim_args=${ZDSIM_ARGS---no-drive-latency --disk-size 1G}
# shellcheck disable=SC2086
on "$server_cpus" "$zdsim" --daemon --root "$root" --dir "$work/machine" $zdsim_args >/dev/null
zsock=$root/dev/$export_name.nbd
if [ ! -S "$zsock" ]; then
  zdadm=${ZDADM:-out/apps/commands/zdadm/zdadm}
  ZD_ROOT=$root "$zdadm" -M -id -d 1 2 3 4 >/dev/null
  ZD_ROOT=$root "$zdadm" -C -r0 -d 1 2 3 4 -s 1024 -n bench >/dev/null
  for _ in $(seq 100); do [ -S "$zsock" ] && break; sleep 0.1; done
fi
[ -S "$zsock" ] || { echo "no export $export_name (see $root/var/log/kern.log)"; exit 1; }
size=$(nbdinfo --size "nbd+unix:///$export_name?socket=$zsock")

ksock=$work/nbdkit.sock
on "$server_cpus" nbdkit --unix "$ksock" --pidfile "$work/nbdkit.pid" memory "$size"
for _ in $(seq 50); do [ -f "$work/nbdkit.pid" ] && break; sleep 0.1; done
nbdkit_pid=$(cat "$work/nbdkit.pid")

zuri="nbd+unix:///$export_name?socket=$zsock"
kuri="nbd+unix:///?socket=$ksock"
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
