#!/bin/bash
# Every golden configuration file, run through Debian's own snmpd in a test
# namespace: no line errors or warnings, the communities and users it
# declares answer (and the left-out ones do not), and snmpd's start trap
# reaches snmptrapd through every trap line form.
#
#   conf_accepted.sh ENTERPRISE COMMUNITY
set -u
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
. "$src/tests/e2e/netns.sh"
ent=${1:?enterprise number}
community=${2:?default community}
fail() { echo "FAIL [$case]: $*"; [ -n "${work:-}" ] && tail -n 30 "$work"/*.out; exit 1; }
case=setup

netns_up || fail "netns_up"
# The second peer address the golden files send traps to.
netns_peer ip addr add 198.18.0.3/24 dev "$NETNS_VETH" || fail "second peer address"
top=$(mktemp -d)
trap 'netns_down; rm -rf "$top"' EXIT
app=198.18.0.2
# engineID "VYRAABBCC": net-snmp's text form, enterprise 8072, format 4.
engine=0x80001f8804$(printf 'VYRAABBCC' | od -An -tx1 | tr -d ' \n')

get() { netns_peer snmpget -On -t 1 -r 1 "$@" "$app" .1.3.6.1.2.1.1.5.0 2>&1; }
set_contact() { netns_peer snmpset -On -t 1 -r 1 "$@" "$app" .1.3.6.1.2.1.1.4.0 s probe 2>&1; }

# run CASE TRAPCONF-LINES...: starts snmptrapd with those lines, then
# snmpd with the case's file; leaves SNMPD_PID and TRAPD_PID.
run() {
    case=$1
    shift
    work="$top/$case"
    mkdir -p "$work/persist" "$work/tpersist"
    sed -e "s/@ENTERPRISE@/$ent/g" -e "s/@VERSION@/FW 1, SW 1.0.0/" \
        "$src/tests/fixtures/snmp/$case.conf" >"$work/snmpd.conf"
    { echo "disableAuthorization yes"; printf '%s\n' "$@"; } >"$work/snmptrapd.conf"
    SNMP_PERSISTENT_DIR="$work/tpersist" ip netns exec "$NETNS_PEER" \
        snmptrapd -f -Lo -On -C -c "$work/snmptrapd.conf" udp:198.18.0.1:162,udp:198.18.0.3:162 \
        >"$work/trapd.out" 2>&1 &
    TRAPD_PID=$!
    for _ in $(seq 50); do grep -q "NET-SNMP version" "$work/trapd.out" && break; sleep 0.1; done
    SNMP_PERSISTENT_DIR="$work/persist" netns_start "$work/snmpd.out" "$work" \
        env SNMP_PERSISTENT_DIR="$work/persist" snmpd -f -Lo -C -c "$work/snmpd.conf"
    SNMPD_PID=$NETNS_PID
    for _ in $(seq 50); do grep -q "NET-SNMP version" "$work/snmpd.out" && break; sleep 0.1; done
    grep -q "NET-SNMP version" "$work/snmpd.out" || fail "snmpd did not start"
    if grep -E "line [0-9]+: (Error|Warning)" "$work/snmpd.out"; then fail "snmpd complains"; fi
}

stop() {
    netns_stop "$SNMPD_PID" TERM 5 >/dev/null
    kill "$TRAPD_PID" 2>/dev/null
    wait "$TRAPD_PID" 2>/dev/null
}

# expect_traps N: N traps (one per trap line) reached snmptrapd.
expect_traps() {
    local n=0
    for _ in $(seq 30); do
        n=$(grep -c -- "->\[198.18.0.[13]\]:162" "$work/trapd.out")
        [ "$n" -ge "$1" ] && break
        sleep 0.1
    done
    [ "$n" -eq "$1" ] || fail "$n of $1 start traps arrived"
}

# Defaults: the community reads and writes; the password-less accounts
# do not exist.
run defaults
get -v2c -c "$community" | grep -q 'STRING: "DS-TEST"' || fail "v2c get: $(get -v2c -c "$community")"
set_contact -v2c -c "$community" | grep -q 'STRING: "probe"' || fail "v2c set refused"
get -v3 -u Admin -l noAuthNoPriv | grep -qi "unknown user" || fail "password-less Admin exists"
get -v3 -u User -l noAuthNoPriv | grep -qi "unknown user" || fail "password-less User exists"
stop

# Full accounts: authPriv MD5/AES and SHA/DES; a read-only community; a v1
# and a v3 authPriv trap line.
run full "createUser -e $engine Admin MD5 adminpass1 AES privpass12"
get -v3 -u Admin -l authPriv -a MD5 -A adminpass1 -x AES -X privpass12 | grep -q 'printroom' ||
    fail "Admin authPriv MD5/AES"
get -v3 -u User -l authPriv -a SHA -A userpass1 -x DES -X userpass1 | grep -q 'printroom' ||
    fail "User authPriv SHA/DES"
get -v3 -u User -l authPriv -a SHA -A userpass1 -x DES -X wrongpass1 | grep -q 'printroom' &&
    fail "User answered with a wrong pass phrase"
get -v2c -c "$community" | grep -q 'printroom' || fail "read-only community cannot read"
set_contact -v2c -c "$community" | grep -qiE 'noAccess|notWritable|Reason' || fail "read-only community could write"
expect_traps 2
grep -q "198.18.0.1\]:162" "$work/trapd.out" || fail "v1 trap missing"
grep -q "198.18.0.3\]:162" "$work/trapd.out" || fail "v3 authPriv trap missing"
stop

# Administrator without rights: the user answers with authNoPriv; the two
# v3 trap lines are authNoPriv.
run admin_no_rights "createUser -e $engine Admin MD5 adminpass1"
get -v3 -u User -l authNoPriv -a MD5 -A userpass1 | grep -q 'DS-TEST' || fail "User authNoPriv"
get -v3 -u Admin -l authNoPriv -a MD5 -A adminpass1 | grep -qi "unknown user" || fail "Admin exists"
stop

# An administrator with a password and no cipher: authNoPriv trap lines.
run auth_traps "createUser -e $engine Admin SHA adminpass1"
get -v3 -u Admin -l authNoPriv -a SHA -A adminpass1 | grep -q 'DS-TEST' || fail "Admin authNoPriv SHA"
expect_traps 2
stop

# v3 trap without a password: noAuthNoPriv.
run v3_trap_no_password "createUser -e $engine Admin"
expect_traps 1
stop

# Quoted names, passwords and community.
run quoting
get -v2c -c "pub lic" | grep -q 'DS-TEST' || fail "community with a blank"
get -v3 -u "Ad min" -l authPriv -a MD5 -A "pa'ss\\word" -x AES -X "it's \"quoted\"" | grep -q 'DS-TEST' ||
    fail "quoted administrator: $(get -v3 -u "Ad min" -l authPriv -a MD5 -A "pa'ss\\word" -x AES -X "it's \"quoted\"")"
get -v3 -u "o'brien" -l authNoPriv -a MD5 -A plain-pass | grep -q 'DS-TEST' || fail "quoted user"
stop

run name_with_quote
get -v3 -u 'us"er' -l authNoPriv -a MD5 -A plain-pass | grep -qi "unknown user" || fail "quoted user exists"
stop

for case in agent_off trap_no_address; do
    run "$case"
    stop
done
netns_down
echo OK
