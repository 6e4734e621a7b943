#!/usr/bin/env bash
# The pace of a consistency check and of a rebuild on a served zdsim, against bare reads and
# writes of the same drives.  Needs nbdcopy, nbdinfo, nbdkit and fio (tools/deps.sh installs them).
#   Bare side: a RAID0 over disks 1-3 is read whole through its NBD export (the bare reads of
#   the drives the check reads), then deleted; a volume on disk 4 alone is written whole,
#   flushed (the bare writes of the drive the rebuild writes).
#   Task side: a RAID5 over disks 1-3 with disk 4 as its spare (task priority 1: zdadm -p 10)
#   is checked, disk 3 is pulled and the spare rebuilt.  Task times come from the kernel log's
#   stamps of the started and completed messages (the virtual clock, which a served machine
#   keeps with the wall clock).
#   Each side boots a machine of its own on fresh images; the sides take turns, ROUNDS times
#   per size (and turns at going first), so that a change in the machine's load meets both.
# Prints, per size, the ranges over the rounds of: the bare reads of disks 1-3 and the check's
# member MB/s (every member's share read), the bare writes of disk 4 and the rebuild's MB/s
# (the spare's share written), the task times (linear in the size when the pace holds), and
# the ratios check / bare reads and rebuild / bare writes of each round (goal: 0.5 or better).
#
# usage: bench/task_pace.sh [image sizes...]        (default: 256M 512M; a built tree in ./out)
# Environment:
#   ZDSIM         the zdsim program (default out/sim/machine/zdsim)
#   ZDADM         zdadm (default out/apps/commands/zdadm/zdadm)
#   LATENCY=1     keep the drives' latency model (default: --no-drive-latency)
#   ROUNDS        rounds of the two sides per size (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
zdsim=${ZDSIM:-out/sim/machine/zdsim}
zdadm=${ZDADM:-out/apps/commands/zdadm/zdadm}
rounds=${ROUNDS:-3}
latency=()
[ "${LATENCY:-0}" = 1 ] || latency=(--no-drive-latency)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256M 512M)
work=$(mktemp -d /tmp/zd_task_pace.XXXXXX)
root=$work/root
export ZD_ROOT=$root
sock=$root/dev/sda.nbd
uri="nbd+unix:///sda?socket=$sock"
stop() {
  if [ -f "$root/var/run/zdsim.pid" ]; then kill -TERM "$(cat "$root/var/run/zdsim.pid")" 2>/dev/null || true; fi
  for _ in $(seq 50); do [ -f "$root/var/run/zdsim.pid" ] || break; sleep 0.1; done
}
trap 'stop; rm -rf "$work"' EXIT
adm() { "$zdadm" "$@" >/dev/null 2>&1; }
wait_for() { for _ in $(seq 3000); do grep -q "$1" "$root/var/log/kern.log" && return 0; sleep 0.1; done; echo "no \"$1\""; exit 1; }
# Seconds between the kernel-log stamps of two messages.
span() {
  awk -v a="$1" -v b="$2" 'index($0, a) { s = substr($2, 1, length($2) - 1) } index($0, b) { e = substr($2, 1, length($2) - 1) }
       END { printf "%.3f", e - s }' FS='[][]' "$root/var/log/kern.log"
}
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0 ? b / s / 1e6 : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
range() { tr ' ' '\n' <<< "$*" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
# A fresh machine of images of $1 with disks 1-4 initialised.
boot() {
  stop
  rm -rf "$work/machine" "$root"
  "$zdsim" --daemon --root "$root" --dir "$work/machine" "${latency[@]}" --disk-size "$1" >/dev/null
  adm -M -id -d 1 2 3 4
}
# The size of the export once it is there and differs from $1 (0: none yet).
export_size() {
  local size=0
  for _ in $(seq 100); do
    size=$(nbdinfo --size "$uri" 2>/dev/null || echo 0)
    [ "$size" != 0 ] && [ "$size" != "$1" ] && break
    sleep 0.1
  done
  echo "$size"
}

# Sets read_r (MB/s of disks 1-3 read) and write_r (MB/s written to disk 4).
bare_side() {
  boot "$1"
  adm -C -r0 -d 1 2 3 -n bare
  local three t0 t1 one
  three=$(export_size 0)
  t0=$(now); nbdcopy "$uri" null: ; t1=$(now)
  read_r=$(rate "$three" "$(seconds "$t0" "$t1")")
  echo YES | adm -D -a 1
  adm -C -v -d 4 -n spare
  one=$(export_size "$three")
  t0=$(now); nbdcopy --flush -- [ nbdkit pattern "$one" ] "$uri"; t1=$(now)
  write_r=$(rate "$one" "$(seconds "$t0" "$t1")")
}

# Sets member_mb, check_s, check_r (member MB/s read), rebuild_s and rebuild_r (MB/s written
# to the spare).
task_side() {
  boot "$1"
  # The RAID5 at priority 1, no initial sync; the check, then a rebuild onto the spare.
  adm -C -r5 -d 1 2 3 -sp 4 -ns -p 10 -n paced
  local member
  member=$(($(export_size 0) / 2))
  member_mb=$((member / 1000000))
  adm -M -cs -a 1
  wait_for "Check Consistency has Completed"
  check_s=$(span "Check Consistency has Started" "Check Consistency has Completed")
  "$zdsim" --root "$root" --control "pull 0:2" >/dev/null
  # The array meets the missing member at its next write.
  fio --name=poke --ioengine=nbd --uri="$uri" --rw=write --bs=64k --size=1m >/dev/null 2>&1 || true
  wait_for "Rebuild has Completed"
  rebuild_s=$(span "Rebuild has Started" "Rebuild has Completed")
  check_r=$(rate $((3 * member)) "$check_s")
  rebuild_r=$(rate "$member" "$rebuild_s")
}

printf "%-5s %6s %13s %13s %13s | %13s %13s %13s | %11s %11s\n" size member \
  bare_read_MBps check_MBps check_s bare_write_MBps rbld_MBps rebuild_s check_ratio rbld_ratio
for size in "${sizes[@]}"; do
  reads=() checks=() check_times=() writes=() rebuilds=() rebuild_times=() check_ratios=() rebuild_ratios=()
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
      bare_side "$size"; task_side "$size"
    else
      task_side "$size"; bare_side "$size"
    fi
    reads+=("$read_r"); writes+=("$write_r")
    checks+=("$check_r"); check_times+=("$check_s"); rebuilds+=("$rebuild_r"); rebuild_times+=("$rebuild_s")
    check_ratios+=("$(ratio "$check_r" "$read_r")"); rebuild_ratios+=("$(ratio "$rebuild_r" "$write_r")")
  done
  printf "%-5s %6s %13s %13s %13s | %13s %13s %13s | %11s %11s\n" "$size" "$member_mb" \
    "$(range "${reads[*]}")" "$(range "${checks[*]}")" "$(range "${check_times[*]}")" \
    "$(range "${writes[*]}")" "$(range "${rebuilds[*]}")" "$(range "${rebuild_times[*]}")" \
    "$(range "${check_ratios[*]}")" "$(range "${rebuild_ratios[*]}")"
done
