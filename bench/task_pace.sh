#!/usr/bin/env bash
# The pace of a consistency check and of a rebuild on a served zdsim, against bare reads and
# writes of the same member regions through the same simulated drives.  Needs nbdcopy, nbdinfo,
# nbdkit and fio (tools/deps.sh installs them).
#   For each image size: a RAID0 over disks 1-3 is read whole and written whole through its NBD
#   export (the bare member reads and writes), then deleted; a RAID5 over the same three disks
#   (task priority 1: zdadm -p 10) is checked, disk 3 is pulled and the spare (disk 4)
#   rebuilt.  Task times come from the kernel log's stamps of the started and completed
#   messages (the virtual clock, which a served machine keeps with the wall clock).
# Prints member MB/s of the check (every member's share read) and of the rebuild (the spare's
# share written), the bare rates, and check/bare-read and rebuild/bare-write ratios (goal: 0.5
# or better), and the time per size (linear in the size when the pace holds).
#
# usage: bench/task_pace.sh [image sizes...]        (default: 256M 512M; a built tree in ./out)
# Environment:
#   ZDSIM         the zdsim program (default out/sim/machine/zdsim)
#   ZDADM         zdadm (default out/apps/commands/zdadm/zdadm)
#   LATENCY=1     keep the drives' latency model (default: --no-drive-latency)
set -euo pipefail
cd "$(dirname "$0")/.."
zdsim=${ZDSIM:-out/sim/machine/zdsim}
zdadm=${ZDADM:-out/apps/commands/zdadm/zdadm}
latency=()
[ "${LATENCY:-0}" = 1 ] || latency=(--no-drive-latency)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256M 512M)
work=$(mktemp -d /tmp/zd_task_pace.XXXXXX)
root=$work/root
stop() {
  if [ -f "$root/var/run/zdsim.pid" ]; then kill -TERM "$(cat "$root/var/run/zdsim.pid")" 2>/dev/null || true; fi
  for _ in $(seq 50); do [ -f "$root/var/run/zdsim.pid" ] || break; sleep 0.1; done
}
trap 'stop; rm -rf "$work"' EXIT
export ZD_ROOT=$root
adm() { "$zdadm" "$@" >/dev/null 2>&1; }
wait_for() { for _ in $(seq 3000); do grep -q "$1" "$root/var/log/kern.log" && return 0; sleep 0.1; done; echo "no \"$1\""; exit 1; }
# Seconds between the kernel-log stamps of two messages.
span() {
  awk -v a="$1" -v b="$2" 'index($0, a) { s = substr($2, 1, length($2) - 1) } index($0, b) { e = substr($2, 1, length($2) - 1) }
       END { printf "%.3f", e - s }' FS='[][]' "$root/var/log/kern.log"
}
now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0 ? b / s / 1e6 : 0) }'; }

printf "%-6s %9s %9s %9s %9s %9s %9s %7s %7s\n" size member_MB read_MBps check_s check_MBps \
  write_MBps rebuild_s rbld_MBps "ratios"
for size in "${sizes[@]}"; do
  stop
  rm -rf "$work/machine" "$root"
  "$zdsim" --daemon --root "$root" --dir "$work/machine" "${latency[@]}" --disk-size "$size" >/dev/null
  adm -M -id -d 1 2 3 4
  sock=$root/dev/sda.nbd
  # Bare: the three disks' space as one RAID0, read and written whole.
  adm -C -r0 -d 1 2 3 -n bare
  for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
  uri="nbd+unix:///sda?socket=$sock"
  bare=$(nbdinfo --size "$uri")
  t0=$(now); nbdcopy "$uri" null: ; t1=$(now)
  read_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  t0=$(now); nbdcopy --flush -- [ nbdkit pattern "$bare" ] "$uri"; t1=$(now)
  write_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  echo YES | adm -D -a 1
  # The RAID5 at priority 1, no initial sync; the check, then a rebuild onto the spare.
  adm -C -r5 -d 1 2 3 -sp 4 -ns -p 10 -n paced
  capacity=0
  for _ in $(seq 100); do
    capacity=$(nbdinfo --size "$uri" 2>/dev/null || echo 0)
    [ "$capacity" != 0 ] && [ "$capacity" != "$bare" ] && break
    sleep 0.1
  done
  member=$((capacity / 2))
  adm -M -cs -a 1
  wait_for "Check Consistency has Completed"
  check_s=$(span "Check Consistency has Started" "Check Consistency has Completed")
  "$zdsim" --root "$root" --control "pull 0:2" >/dev/null
  # The array meets the missing member at its next write.
  fio --name=poke --ioengine=nbd --uri="$uri" --rw=write --bs=64k --size=1m >/dev/null 2>&1 || true
  wait_for "Rebuild has Completed"
  rebuild_s=$(span "Rebuild has Started" "Rebuild has Completed")
  read_r=$(rate "$bare" "$read_s")
  write_r=$(rate "$bare" "$write_s")
  check_r=$(rate $((3 * member)) "$check_s")
  rebuild_r=$(rate "$member" "$rebuild_s")
  ratios=$(awk -v c="$check_r" -v r="$read_r" -v b="$rebuild_r" -v w="$write_r" \
    'BEGIN { printf "%.2fx %.2fx", (r > 0 ? c / r : 0), (w > 0 ? b / w : 0) }')
  printf "%-6s %9d %9s %9s %9s %9s %9s %7s %s\n" "$size" $((member / 1000000)) "$read_r" "$check_s" "$check_r" \
    "$write_r" "$rebuild_s" "$rebuild_r" "$ratios"
done
