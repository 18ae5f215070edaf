#!/bin/bash
# SNMP agent figures on the simulated board, in test namespaces:
#   bench/snmp/run-snmp-bench.sh [build dir, default build/normal]
# Prints the registration heap, walk and bulk-walk times of the maker's
# MIB on model 295, the latency of a 10-varbind SET (ten saves), the agent
# thread's stack high-water mark after a v3 walk and a reload, and the
# appliance's resident size with the agent on and off.
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$src/build/normal}")
. "$src/tests/e2e/netns.sh"
ent=$(sed -n 's/^#define APPLIANCE_SNMP_ENTERPRISE //p' "$build/generated/build_settings.h")
community=$(sed -n 's/^#define APPLIANCE_SNMP_COMMUNITY "\(.*\)"/\1/p' "$build/generated/build_settings.h")
r=1.3.6.1.4.1.$ent
top=$(mktemp -d)
trap 'netns_down; rm -rf "$top"' EXIT
ms() { date +%s%N | cut -c1-13; }
mkroot() {
    mkdir -p "$1/proc" "$1/etc" "$1/var" "$1/sim" "$1/dev"
    cp "$src/tests/fixtures/product/295" "$1/proc/product_params"
}
ctl() { python3 -c "import socket,sys;s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1]);s.sendall(sys.argv[2].encode()+b'\n');print(s.recv(200).decode().strip())" "$1/sim/harness.ctl" "$2"; }

mkroot "$top/heap"
APPLIANCE_ROOT="$top/heap" APPLIANCE_SIM=1 "$build/bench/snmp/snmp_mib_heap" 2>/dev/null | grep -v "^Register"

netns_up
mkroot "$top/h"
printf 'admin_pwd = adminpass1\nadmin_cipher = aes\nadmin_passphrase = privpass12\n' >"$top/h/etc/params.dat"
netns_start "$top/h/out" "$top/h" "$build/tests/harness/snmp_harness"
for _ in $(seq 100); do grep -q '^ready' "$top/h/out" && break; sleep 0.1; done
for tool in snmpwalk snmpbulkwalk; do
    t0=$(ms)
    n=$(netns_peer $tool -v2c -c "$community" -On -t 2 198.18.0.2 $r.2 | wc -l)
    echo "$tool of root.2 on 295: $n objects in $(( $(ms) - t0 )) ms"
done
vb=""
for oid in 2.1.1 2.1.21 2.5.1 2.4.14 2.21.2 2.25.8.3 2.25.8.5 2.25.8.7 2.25.8.13 2.25.8.15; do
    vb="$vb $r.$oid.0 s bench"
done
t0=$(ms)
netns_peer snmpset -v2c -c "$community" -On -t 1 -r 0 198.18.0.2 $vb >/dev/null
echo "10-varbind SET (ten saves with fsync): $(( $(ms) - t0 )) ms (client time-out 1000 ms)"
netns_peer snmpwalk -v3 -u Admin -l authPriv -a MD5 -A adminpass1 -x AES -X privpass12 -On 198.18.0.2 .1 >/dev/null
ctl "$top/h" hup >/dev/null
sleep 0.5
netns_peer snmpget -v2c -c "$community" -On 198.18.0.2 1.3.6.1.2.1.1.5.0 >/dev/null
echo "agent thread stack high-water mark after a v3 walk and a reload: $(ctl "$top/h" stackmark | cut -d' ' -f2) bytes"
ctl "$top/h" fin >/dev/null
netns_stop "$NETNS_PID" TERM 5 >/dev/null

rss() {
    local root=$1
    ulimit -s 256
    KickOff=0 netns_start "$root/out" "$root" "$build/src/init/appliance"
    sleep 3
    grep VmRSS "/proc/$NETNS_PID/status" | awk '{print $2}'
    netns_stop "$NETNS_PID" TERM 10 >/dev/null
}
for state in on off; do
    mkroot "$top/a$state"
    "$src/scripts/sim-certs" "$top/a$state" >/dev/null 2>&1
    [ $state = off ] && printf 'snmpv1 = off\nsnmpv3 = off\n' >"$top/a$state/etc/params.dat"
    echo "appliance resident size, agent $state: $(rss "$top/a$state") KiB"
done
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
