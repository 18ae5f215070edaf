# Network namespaces for whole-process runs, for shell scripts.
#
#   . tests/e2e/netns.sh
#   netns_up [noaddr]         # NETNS_APP, NETNS_PEER, NETNS_VETH; removed on exit
#   netns_start OUTFILE ROOT CMD...   # NETNS_PID; APPLIANCE_ROOT=ROOT, APPLIANCE_SIM=1;
#                             # NETNS_BINDS="FROM:TO ..." bound in its mount namespace,
#                             # NETNS_OVERLAY=1 overlays over /etc, /var and /dev there
#   netns_run ROOT CMD...     # same in the foreground: its exit status
#   netns_stop PID [SIGNAL] [SECONDS] # exit status of PID (124 on time-out)
#   netns_peer CMD...         # runs CMD in the peer namespace
#   netns_down
#
# The appliance side: "eth0" with 198.18.0.2/24 and 2001:db8::2/64 (unless
# "noaddr"); the peer side: NETNS_VETH with 198.18.0.1/24 and 2001:db8::1/64.

NETNS_SERIAL=${NETNS_SERIAL:-0}
# The harness's addresses, named once here (scripts/mkroot and the suites
# read them from this file).
NETNS_APP_IP=198.18.0.2
NETNS_PEER_IP=198.18.0.1
NETNS_PEER2_IP=198.18.0.3
NETNS_PREFIX=24
NETNS_APP_IP6=2001:db8::2
NETNS_PEER_IP6=2001:db8::1

netns_down() {
    [ -n "${NETNS_APP:-}" ] && ip netns del "$NETNS_APP" 2>/dev/null
    [ -n "${NETNS_PEER:-}" ] && ip netns del "$NETNS_PEER" 2>/dev/null
    NETNS_APP= NETNS_PEER=
    return 0
}

netns_up() {
    NETNS_SERIAL=$((NETNS_SERIAL + 1))
    local tag="$$s$NETNS_SERIAL"
    NETNS_APP="apl$tag" NETNS_PEER="per$tag" NETNS_VETH="v$tag"
    trap netns_down EXIT
    local a="ip -n $NETNS_APP" p="ip -n $NETNS_PEER"
    ip netns add "$NETNS_APP" && ip netns add "$NETNS_PEER" &&
        $a link add eth0 type veth peer name "$NETNS_VETH" netns "$NETNS_PEER" &&
        $a link set lo up && $p link set lo up &&
        $p addr add "$NETNS_PEER_IP/$NETNS_PREFIX" dev "$NETNS_VETH" &&
        $p addr add "$NETNS_PEER_IP6/64" dev "$NETNS_VETH" nodad &&
        $p link set "$NETNS_VETH" up && $a link set eth0 up || { netns_down; return 1; }
    if [ "${1:-}" != noaddr ]; then
        $a addr add "$NETNS_APP_IP/$NETNS_PREFIX" dev eth0 && $a addr add "$NETNS_APP_IP6/64" dev eth0 nodad ||
            { netns_down; return 1; }
    fi
}

# Refuses to run anything in the namespace the caller runs in.
netns_guard() {
    local ns="/run/netns/${NETNS_APP:-}"
    [ -n "${NETNS_APP:-}" ] && [ -e "$ns" ] || { echo "netns: no appliance namespace" >&2; return 1; }
    local id
    id=$(stat -L -c %d:%i "$ns") || return 1
    if [ "$id" = "$(stat -L -c %d:%i /proc/self/ns/net)" ] ||
        [ "$id" = "$(stat -L -c %d:%i /proc/1/ns/net 2>/dev/null)" ]; then
        echo "netns: refusing to start in the host's network namespace" >&2
        return 1
    fi
}

# What runs inside the appliance's mount namespace ("ip netns exec" gives
# it one of its own) before the command: with NETNS_OVERLAY=1, /etc, /var
# and /dev become overlays whose writes land on a tmpfs at ROOT/.overlay, a
# safety net for a path that misses the root prefix (without overlayfs the
# run goes on without it); ROOT/etc/resolv.conf is bound over
# /etc/resolv.conf; then the files of NETNS_BINDS ("FROM:TO ...").
NETNS_PRELUDE='
root=$1; shift
if [ "${NETNS_OVERLAY:-0}" = 1 ]; then
    mkdir -p "$root/.overlay" && mount -t tmpfs -o size=64m netns-overlay "$root/.overlay" || exit 125
    for d in etc var dev; do
        mkdir -p "$root/.overlay/$d.up" "$root/.overlay/$d.work"
        mount -t overlay netns-overlay -o "lowerdir=/$d,upperdir=$root/.overlay/$d.up,workdir=$root/.overlay/$d.work" "/$d" ||
            echo "netns: no overlay over /$d" >&2
    done
    [ -f "$root/etc/resolv.conf" ] && mount --bind "$root/etc/resolv.conf" /etc/resolv.conf
fi
for b in ${NETNS_BINDS:-}; do mount --bind "${b%%:*}" "${b#*:}" || exit 125; done
exec env APPLIANCE_ROOT="$root" APPLIANCE_SIM=1 "$@"'

netns_start() {
    local out=$1 root=$2
    shift 2
    netns_guard || return 1
    NETNS_OVERLAY=${NETNS_OVERLAY:-0} NETNS_BINDS=${NETNS_BINDS:-} \
        ip netns exec "$NETNS_APP" sh -c "$NETNS_PRELUDE" netns_start "$root" "$@" >"$out" 2>&1 &
    NETNS_PID=$!
}

# Same, in the foreground with output visible; its exit status.
netns_run() {
    local root=$1
    shift
    netns_guard || return 1
    NETNS_OVERLAY=${NETNS_OVERLAY:-0} NETNS_BINDS=${NETNS_BINDS:-} \
        ip netns exec "$NETNS_APP" sh -c "$NETNS_PRELUDE" netns_run "$root" "$@"
}

netns_stop() {
    local pid=$1 sig=${2:-TERM} secs=${3:-10} i
    kill -"$sig" "$pid" 2>/dev/null
    for ((i = 0; i < secs * 10; i++)); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid"; return $?; }
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 124
}

netns_peer() {
    ip netns exec "$NETNS_PEER" "$@"
}
