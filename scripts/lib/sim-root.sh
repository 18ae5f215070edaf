# Shared by scripts/run-sim and scripts/usbsrv-demo: the root of a simulated
# appliance. Source it, then: sim_root_prepare ROOT MODEL
#   product identity of tests/fixtures/product/MODEL, a device key pair,
#   the front-panel button FIFOs, and the host-global files the start-up
#   writes (kernel write-back intervals, usbfs memory limit) under ROOT.
sim_root_prepare() {
    local root=$1 model=$2 src
    src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    local fixture=$src/tests/fixtures/product/$model
    [ -f "$fixture" ] || { echo "no product fixture $fixture" >&2; return 2; }
    mkdir -p "$root/var" "$root/etc" "$root/proc/sys/vm" "$root/dev" "$root/sim" \
        "$root/sys/module/usbcore/parameters"
    cp "$fixture" "$root/proc/product_params"
    for f in dirty_expire_centisecs dirty_writeback_centisecs; do
        [ -f "$root/proc/sys/vm/$f" ] || echo 3000 >"$root/proc/sys/vm/$f"
    done
    [ -f "$root/sys/module/usbcore/parameters/usbfs_memory_mb" ] ||
        echo 16 >"$root/sys/module/usbcore/parameters/usbfs_memory_mb"
    # A device key pair, so that HTTPS and the TLS port have one from the start.
    "$src/scripts/sim-certs" "$root" >/dev/null
    # The front-panel buttons: FIFOs the GPIO task reads.
    local i
    for i in 0 1 2 3; do
        [ -p "$root/dev/button$i" ] || mkfifo "$root/dev/button$i"
    done
}
