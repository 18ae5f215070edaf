// One client's request stream through the client connection's own request
// handling, in process: the input is what the client sends, as one byte
// stream over a socket pair that ends after it. The first byte cuts the rest
// into pieces (0: none; else pieces of 1 to 32 bytes), each sent only once
// the reader has taken the one before, so that split headers and payloads
// reach the reader as the cuts fall, the same every run. Requests are read and
// dispatched one after the other (every opcode's handler installed, as the
// server installs them) until the connection ends. The replies are read and
// dropped between requests. The simulated board is set up once with one loop
// device plugged and taken into the device table by the hot-plug watcher's
// own uevent handling; whatever a stream connects is released at its end.
// fuzz-libs: usbsrv sim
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

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>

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

// The client side: one thread for the whole run (a thread per input would
// make every input look like a leak to libFuzzer's count of allocations).
// It sends the next piece once the reader has taken the last one, then ends
// the stream.
class Feeder {
public:
    static Feeder& instance()
    {
        static Feeder* f = new Feeder;
        return *f;
    }
    void start(int readFd, int writeFd, const uint8_t* data, size_t size, size_t piece)
    {
        std::unique_lock<std::mutex> l(mtx_);
        readFd_ = readFd;
        writeFd_ = writeFd;
        data_ = data;
        size_ = size;
        piece_ = piece;
        stop_ = false;
        busy_ = true;
        cv_.notify_all();
    }
    // Stops sending; returns once the thread has let go of the input.
    void stop()
    {
        std::unique_lock<std::mutex> l(mtx_);
        stop_ = true;
        cv_.wait(l, [this] { return !busy_; });
    }

private:
    Feeder() { std::thread([this] { loop(); }).detach(); }
    void loop()
    {
        for (;;) {
            std::unique_lock<std::mutex> l(mtx_);
            cv_.wait(l, [this] { return busy_; });
            size_t off = 0;
            while (off < size_ && !stop_) {
                l.unlock();
                int waiting = 0;
                if (ioctl(readFd_, FIONREAD, &waiting) == 0 && waiting > 0) {
                    std::this_thread::yield();
                    l.lock();
                    continue;
                }
                ssize_t sent = send(writeFd_, data_ + off, std::min(piece_, size_ - off), 0);
                l.lock();
                if (sent <= 0)
                    break;
                off += size_t(sent);
            }
            shutdown(writeFd_, SHUT_WR);
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex mtx_;
    std::condition_variable cv_;
    int readFd_ = -1, writeFd_ = -1;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0, piece_ = 0;
    bool stop_ = false, busy_ = false;
};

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
    if (size < 1) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    const size_t piece = data[0] == 0 ? size : size_t(data[0] & 0x1f) + 1;
    data += 1;
    size -= 1;
    Feeder& feeder = Feeder::instance();
    feeder.start(sv[0], sv[1], data, size, piece);

    TcpConnection* c = new TcpConnection(nullptr, nullptr, -1);
    c->fd = sv[0];
    c->state = Connection::Connected;
    ioFile* rec = ioFile::create(ep, nullptr, c, -1, 0);
    if (rec) {
        // Each request is one call; a stream of n bytes holds at most n / 16.
        for (size_t i = 0; i <= size / kUsbReqHeaderSize; ++i) {
            // As the task's loop: the handler runs once the socket is
            // readable (a byte or the end).
            pollfd pfd{sv[0], POLLIN, 0};
            if (poll(&pfd, 1, 2000) != 1)
                break;
            int r = cb_handleCientReq(rec, EPOLLIN);
            drain(sv[1]);
            if (r < 0)
                break;
        }
        feeder.stop();
        releaseAllOpenDevices(rec);
        epoll_ctl(ep, EPOLL_CTL_DEL, sv[0], nullptr);
        rec->conn = nullptr;
        ioFile::destroy(rec);
    }
    feeder.stop();
    c->close();
    delete c;
    close(sv[1]);
    return 0;
}
