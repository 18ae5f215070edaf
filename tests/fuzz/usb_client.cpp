// One client's request stream through the client connection's own request
// handling, in process: the input is what the client sends, as one byte
// stream over a socket pair that ends after it; requests are read and
// dispatched one after the other (every opcode's handler installed, as the
// server installs them) until the connection ends. The replies are read and
// dropped between requests. The simulated board is set up once with one loop
// device plugged and taken into the device table by the hot-plug watcher's
// own uevent handling; whatever a stream connects is released at its end.
// fuzz-libs: usbsrv sim usbhost paramdefs params platform
// fuzz-include: src/nqzthreads/usbsrv
#include "client.h"
#include "connect.h"
#include "control.h"
#include "devtable.h"
#include "iofile.h"
#include "paths.h"
#include "product.h"
#include "simboard.h"
#include "tcp.h"
#include "urb.h"
#include "usbhost.h"
#include "fuzz_support.h"
#include "hotplug.h"
#include "../../src/sim/usb/sim_usbhost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void setUp()
{
    signal(SIGPIPE, SIG_IGN);
    const std::string& root = fuzz::tempRoot();
    setenv("APPLIANCE_SIM", "1", 1);
    reloadApplianceRoot();
    reloadSimBoard();
    std::string cmd = "cp " APPLIANCE_SOURCE_DIR "/tests/fixtures/product/294 " + root + "/proc/product_params";
    if (std::system(cmd.c_str()) != 0)
        std::abort();
    readProductParams();
    usbHost().prepare();
    installUrbHandlers();
    usbConnectInit();
    installControlHandlers();
    // One loop device, in slot 0 once the watcher has read its uevent.
    std::unique_ptr<UeventSource> events = usbHost().openUevents();
    if (!events || simUsbHost()->command("plug id=d0 model=loop bus=1 devpath=1.1").compare(0, 2, "ok") != 0)
        std::abort();
    Listen2UDev watcher;
    char buf[4096];
    bool added = false;
    for (int i = 0; i < 50 && !added; ++i) {
        ssize_t n = events->receive(buf, sizeof buf);
        if (n > 0 && watcher.onUevent(buf, size_t(n)))
            added = myDevs[0].state > 1;
        else if (n <= 0)
            usleep(10000);
    }
    if (!added)
        std::abort();
}

void drain(int fd)
{
    char sink[65536];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (setUp(), true);
    static int ep = epoll_create1(EPOLL_CLOEXEC);
    (void)ready;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int big = 4 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // The whole stream, then its end.
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(sv[1], data + off, size - off, 0);
        if (n <= 0)
            break;
        off += size_t(n);
    }
    shutdown(sv[1], SHUT_WR);

    TcpConnection* c = new TcpConnection(nullptr, nullptr, -1);
    c->fd = sv[0];
    c->state = Connection::Connected;
    ioFile* rec = ioFile::create(ep, nullptr, c, -1, 0);
    if (rec) {
        // Each request is one call; a stream of n bytes holds at most n / 16.
        for (size_t i = 0; i <= size / kUsbReqHeaderSize; ++i) {
            int r = cb_handleCientReq(rec, EPOLLIN);
            drain(sv[1]);
            if (r < 0)
                break;
        }
        releaseAllOpenDevices(rec);
        epoll_ctl(ep, EPOLL_CTL_DEL, sv[0], nullptr);
        rec->conn = nullptr;
        ioFile::destroy(rec);
    }
    c->close();
    delete c;
    close(sv[1]);
    return 0;
}
