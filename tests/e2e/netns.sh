#!/bin/bash
# Network namespaces for whole-process runs, for shell scripts.
#
#   . tests/e2e/netns.sh
#   netns_up [noaddr] [vlan N] # NETNS_APP, NETNS_PEER, NETNS_VETH (and
#                             # NETNS_VLAN_VETH); removed on exit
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
# "vlan N" adds a second pair for a port VLAN: "eth0.N" with 198.18.N.2/24 in
# the appliance namespace (unless "noaddr"), NETNS_VLAN_VETH with
# 198.18.N.1/24 in the peer's.
#
# The command form, for programs in other languages (tests/e2e/netns.py):
#   tests/e2e/netns.sh up [noaddr] [vlan N]  # prints NAME=VALUE lines: the
#                             # names above and the addresses below; the
#                             # namespaces stay until "down"
#   tests/e2e/netns.sh down APP PEER
# NETNS_SERIAL, when given, makes the names unique within the caller. The
# names carry the PID of the program that owns them (NETNS_OWNER; by default
# the shell that sources this file, or the caller of the command form), so
# that a sweep can tell a pair whose owner is gone (tests/e2e/netns.py).

NETNS_SERIAL=${NETNS_SERIAL:-0}
# The harness's addresses, named once for the shell (scripts/mkroot and the
# suites read them from this file; the C++ set-up names them in
# tests/support/net_addr.h, Python in tests/e2e/netns.py).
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
    local addr=1 vlan=
    while [ $# -gt 0 ]; do
        case $1 in
        noaddr) addr= ;;
        vlan) vlan=${2:-}; shift ;;
        *) echo "netns: unknown option $1" >&2; return 2 ;;
        esac
        shift
    done
    case $vlan in
    '') ;;
    *[!0-9]* | 0*) echo "netns: bad VLAN id $vlan" >&2; return 2 ;;
    *) [ "$vlan" -le 254 ] || { echo "netns: bad VLAN id $vlan" >&2; return 2; } ;;
    esac
    NETNS_SERIAL=$((NETNS_SERIAL + 1))
    local owner=${NETNS_OWNER:-$$}
    case $owner in *[!0-9]* | '') echo "netns: bad owner PID $owner" >&2; return 2 ;; esac
    local tag="${owner}s$NETNS_SERIAL"
    # "ip netns add" refuses a name that exists (a pair left by a dead owner
    # with the same PID): such names are not this call's to remove.
    ip netns add "apl$tag" || return 1
    ip netns add "per$tag" || { ip netns del "apl$tag"; return 1; }
    NETNS_APP="apl$tag" NETNS_PEER="per$tag" NETNS_VETH="v$tag" NETNS_VLAN_VETH=
    trap netns_down EXIT
    # One "ip" per namespace and step: the appliance end first (its carrier
    # then comes with the peer end).
    local a="ip -n $NETNS_APP -batch -" p="ip -n $NETNS_PEER -batch -"
    printf 'link add eth0 type veth peer name %s netns %s\nlink set lo up\nlink set eth0 up\n' \
        "$NETNS_VETH" "$NETNS_PEER" | $a >/dev/null &&
        printf 'link set lo up\naddr add %s dev %s\naddr add %s dev %s nodad\nlink set %s up\n' \
            "$NETNS_PEER_IP/$NETNS_PREFIX" "$NETNS_VETH" "$NETNS_PEER_IP6/64" "$NETNS_VETH" "$NETNS_VETH" |
        $p >/dev/null || { netns_down; return 1; }
    if [ -n "$addr" ]; then
        printf 'addr add %s dev eth0\naddr add %s dev eth0 nodad\n' "$NETNS_APP_IP/$NETNS_PREFIX" \
            "$NETNS_APP_IP6/64" | $a >/dev/null || { netns_down; return 1; }
    fi
    if [ -n "$vlan" ]; then
        NETNS_VLAN_VETH="w$tag"
        printf 'link add eth0.%s type veth peer name %s netns %s\n' "$vlan" "$NETNS_VLAN_VETH" "$NETNS_PEER" |
            $a >/dev/null &&
            printf 'addr add 198.18.%s.1/24 dev %s\nlink set %s up\n' "$vlan" "$NETNS_VLAN_VETH" \
                "$NETNS_VLAN_VETH" | $p >/dev/null &&
            printf 'link set eth0.%s up\n' "$vlan" | $a >/dev/null ||
            { netns_down; return 1; }
        if [ -n "$addr" ]; then
            printf 'addr add 198.18.%s.2/24 dev eth0.%s\n' "$vlan" "$vlan" | $a >/dev/null ||
                { netns_down; return 1; }
        fi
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

# The command form (see the top).
if [ "${0##*/}" = netns.sh ]; then
    case ${1:-} in
    up)
        shift
        NETNS_OWNER=${NETNS_OWNER:-$PPID}
        netns_up "$@" || exit 1
        trap - EXIT
        for v in NETNS_APP NETNS_PEER NETNS_VETH NETNS_VLAN_VETH \
            NETNS_APP_IP NETNS_PEER_IP NETNS_APP_IP6 NETNS_PEER_IP6; do
            eval "echo $v=\$$v"
        done
        ;;
    down)
        [ $# -eq 3 ] || { echo "usage: netns.sh down APP PEER" >&2; exit 2; }
        # Only names "up" makes.
        case "$2 $3" in
        "apl"*" per"*) ;;
        *) echo "netns: not a pair of this set-up: $2 $3" >&2; exit 2 ;;
        esac
        NETNS_APP=$2 NETNS_PEER=$3
        netns_down
        ;;
    *)
        echo "usage: netns.sh up [noaddr] [vlan N] | down APP PEER" >&2
        exit 2
        ;;
    esac
fi
