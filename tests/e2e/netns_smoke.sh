#!/bin/bash
# The shell harness: namespaces come up with their addresses, a process runs
# inside and stops by PID, the guard refuses the host namespace, and
# everything is gone afterwards.
set -u
. "$(dirname "$0")/netns.sh"
fail() { echo "FAIL: $*"; exit 1; }

netns_up || fail "netns_up"
app=$NETNS_APP peer=$NETNS_PEER
ip netns exec "$app" ip -o link show eth0 | grep -q 'eth0@' || fail "no eth0 in $app"
netns_peer ping -c1 -W2 198.18.0.2 >/dev/null || fail "IPv4 peer cannot reach eth0"
netns_peer ping -6 -c1 -W2 2001:db8::2 >/dev/null || fail "IPv6 peer cannot reach eth0"
root=$(mktemp -d)
netns_start "$root/out" "$root" sh -c 'readlink /proc/self/ns/net; echo "$APPLIANCE_ROOT $APPLIANCE_SIM"; exec sleep 30'
sleep 0.5
grep -q "$root 1" "$root/out" || fail "environment not passed: $(cat "$root/out")"
[ "$(head -1 "$root/out")" != "$(readlink /proc/self/ns/net)" ] || fail "ran in the host namespace"
netns_stop "$NETNS_PID" TERM 5
rc=$?
[ "$rc" -eq 143 ] || fail "stop by PID gave $rc"
# The guard: pointing the harness at our own namespace must refuse.
saved=$NETNS_APP
ln -s /proc/self/ns/net "/run/netns/self$$"
NETNS_APP="self$$"
if netns_start "$root/out2" "$root" true; then fail "guard let a process start in the host namespace"; fi
rm -f "/run/netns/self$$"
NETNS_APP=$saved
netns_down
ip netns list | grep -qE "^($app|$peer)( |$)" && fail "namespaces left behind"
rm -rf "$root"
echo OK
