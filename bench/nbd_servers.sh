# The two servers of the NBD benchmarks, sourced from the tree's top: a `zdsim --daemon`
# serving an export (a RAID0 of its four disks made with zdadm when the export is not there)
# and `nbdkit memory` of the export's size, in a scratch directory that goes at exit with both
# servers.  Sets `size`, `zuri` and `kuri` (the two exports' URIs) and `work`; `on CPUS CMD...`
# runs CMD pinned to the taskset list CPUS (none: as it is).
# Environment:
#   SERVER_CPUS   cores of both servers, a taskset list such as 2,3 (default: not pinned)
#   ZDSIM         the zdsim program (default out/sim/machine/zdsim)
#   ZDSIM_ARGS    its arguments beyond --daemon/--root/--dir (default: drives without
#                 latency, 1 GB images: "--no-drive-latency --disk-size 1G")
#   EXPORT        the export to measure (default sda)
#   ZDADM         zdadm (default out/apps/commands/zdadm/zdadm)
on() {
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

zdsim=${ZDSIM:-out/sim/machine/zdsim}
export_name=${EXPORT:-sda}
server_cpus=${SERVER_CPUS-}
work=$(mktemp -d /tmp/zd_nbd_bench.XXXXXX)
root=$work/root
nbdkit_pid=""
cleanup() {
  if [ -f "$root/var/run/zdsim.pid" ]; then kill -TERM "$(cat "$root/var/run/zdsim.pid")" 2>/dev/null || true; fi
  if [ -n "$nbdkit_pid" ]; then kill "$nbdkit_pid" 2>/dev/null || true; fi
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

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
