#!/bin/bash
# Discovery responder figures, with the appliance (model 295) in test
# namespaces (run as root):
#   bench/responders/run-responders-bench.sh [build dir, default build/normal] [idle seconds, default 60]
# Prints the sockets both responders create while idle (per minute), the
# appliance's CPU time while the peer sends 1000 mDNS queries in 10 s, the
# SLP replies per second to unicast requests, and the binds of the mDNS
# send socket that failed during the query load (each failed attempt stalls
# the mDNS task for 1 s).
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$src/build/normal}")
idle=${2:-60}
. "$src/tests/e2e/netns.sh"
top=$(mktemp -d)
trap 'netns_down; rm -rf "$top"' EXIT

netns_up || exit 1
netns_peer ip route add 224.0.0.0/4 dev "$NETNS_VETH"
mkdir -p "$top/proc" "$top/etc" "$top/var" "$top/sim" "$top/dev"
cp "$src/tests/fixtures/product/295" "$top/proc/product_params"
printf 'ip_addr = 198.18.0.2\nip_pfxlen = 24\nip_dhcp = off\nipv6 = on\n' >"$top/etc/params.dat"
KickOff=0 netns_start "$top/out" "$top" "$build/src/init/appliance"
pid=$NETNS_PID
for _ in $(seq 100); do grep -q "alive on eth0" "$top/out" 2>/dev/null && break; sleep 0.1; done
sleep 3
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

# Sockets made while nothing happens.
# Thread ids of the two responders.
tids=$(grep -lE "^[0-9]+:(SLP|Bonjour)$" /proc/$pid/task/*/comm 2>/dev/null | sed 's#.*/task/\([0-9]*\)/comm#\1#' | tr '\n' ' ')
timeout "$idle" strace -f -qq -e trace=socket -p "$pid" -o "$top/idle.trace" 2>/dev/null
made=0
for t in $tids; do made=$((made + $(grep -c "^$t .*socket(" "$top/idle.trace" 2>/dev/null || true))); done
all=$(grep -c "socket(" "$top/idle.trace" 2>/dev/null || true)
echo "sockets created by SLP and Bonjour in ${idle} idle seconds: $made ($(( made * 60 / idle )) per minute; whole process: ${all:-0})"

# 1000 mDNS queries in 10 s from the peer: once for the CPU time, once
# under strace for the binds of the send sockets.
queries() {
netns_peer python3 - <<'PY'
import socket, struct, time
q = struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + b"\x05_http\x04_tcp\x05local\x00" + struct.pack(">HH", 12, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.18.0.1", 0))
start = time.monotonic()
for i in range(1000):
    s.sendto(q, ("224.0.0.251", 5353))
    time.sleep(max(0, start + (i + 1) * 0.01 - time.monotonic()))
PY
}
before=$(cpu)
sleep 10.5
base=$(( $(cpu) - before ))
before=$(cpu)
queries
sleep 0.5
after=$(cpu)
echo "appliance CPU time for 1000 mDNS queries in 10 s: $(( (after - before) * 1000 / hz )) ms" \
    "(idle baseline: $(( base * 1000 / hz )) ms in 10.5 s)"
strace -f -qq -e trace=bind -p "$pid" -o "$top/bind.trace" 2>/dev/null &
tracer=$!
sleep 0.5
queries
sleep 0.5
kill "$tracer" 2>/dev/null; wait "$tracer" 2>/dev/null
binds=$(grep -c "sin_port=htons(5353)" "$top/bind.trace" 2>/dev/null || true)
failed=$(grep "sin_port=htons(5353)" "$top/bind.trace" 2>/dev/null | grep -c "= -1" || true)
echo "mDNS send-socket binds: ${binds:-0}, failed: ${failed:-0} (longest stall: ${failed:-0} s)"

# SLP: unicast requests one after the other for 3 s.
netns_peer python3 - <<'PY'
import socket, struct, time
pred = b"service:x-vyrps://"
req = struct.pack(">BBHBBHHHHH", 1, 1, 16 + len(pred), 0, 0, 0x656E, 3, 1, 0, len(pred)) + pred
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
n, end = 0, time.monotonic() + 3
while time.monotonic() < end:
    s.sendto(req, ("198.18.0.2", 427))
    try:
        s.recvfrom(4096)
        n += 1
    except socket.timeout:
        pass
print(f"SLP replies per second (unicast, one at a time): {n / 3:.0f}")
PY
netns_stop "$pid" TERM 10 >/dev/null
