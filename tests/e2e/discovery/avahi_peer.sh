#!/bin/bash
# A LAN host's avahi: a private D-Bus system bus and avahi-daemon (browsing
# only, on IFACE), then CMD with them; both stopped by PID afterwards. Run
# inside the peer namespace; the daemon's files live in a private mount
# namespace and DIR.
#   avahi_peer.sh IFACE DIR CMD...
set -u
iface=$1 dir=$2
shift 2
mkdir -p "$dir"
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat >"$dir/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=$iface
enable-dbus=yes
ratelimit-burst=1000
[publish]
disable-publishing=yes
CONF
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
exec unshare -m --propagation private bash -c '
    dir=$1; shift
    mkdir -p /run/avahi-daemon "$dir/run"
    mount --bind "$dir/run" /run/avahi-daemon
    dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
    bus=$!
    for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
    avahi-daemon -f "$dir/avahi.conf" --no-chroot --no-drop-root --no-rlimits >"$dir/avahi.log" 2>&1 &
    avahi=$!
    for _ in $(seq 50); do avahi-browse -at >/dev/null 2>&1 && break; sleep 0.1; done
    "$@"
    rc=$?
    kill "$avahi" "$bus" 2>/dev/null
    wait "$avahi" "$bus" 2>/dev/null
    exit $rc
' avahi_peer "$dir" "$@"
