// usb_connect_bench: the USB server's connect when its ports are guarded by
// keys, in-process on the simulated board. Every port has both key slots,
// schedules and access control set; a client task on one end of a socket
// pair connects a published loop device with the SHA-1 proof of the port's
// second key (the check computes the first slot's proof, then the second's,
// then reads the second slot's validity and schedule), and releases it
// again. Prints the median of several rounds:
//   - the key check alone (checkPortKeys, as a connect calls it), and what
//     is left of it without its two SHA-1 digests: the parameter lookups;
//   - a connect with its proof, request to reply, against a connect of a
//     second device on a port without keys, the two taking turns (the
//     difference is what the keys add, but both are mostly work without
//     keys: the simulated board's LED file, the events, the task
//     hand-overs; the key check is the steady figure).
//
//   usb_connect_bench [--rounds N] [--checks N] [--connects N]
#include "client.h"
#include "connect.h"
#include "devtable.h"
#include "gpio.h"
#include "iface.h"
#include "keyproofs.h"
#include "keys.h"
#include "param_access.h"
#include "paths.h"
#include "payloads.h"
#include "portpower.h"
#include "product.h"
#include "sim_usbhost.h"
#include "simboard.h"
#include "tcp.h"
#include "usbhost.h"
#include "usbsrv_status.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeyPorts = 20;  // the key families' port range
constexpr int kKeyedPort = 1;  // the device of record 0
constexpr int kOpenPort = 2;   // the device of record 1

std::string g_root;

void removeRoot()
{
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

bool setUpBoard()
{
    char tmpl[] = "/tmp/usb-connect-bench.XXXXXX";
    if (!::mkdtemp(tmpl))
        return false;
    g_root = tmpl;
    std::atexit(removeRoot);
    ::setenv("APPLIANCE_ROOT", g_root.c_str(), 1);
    ::setenv("APPLIANCE_SIM", "1", 1);
    reloadApplianceRoot();
    reloadSimBoard();
    std::error_code ec;
    std::filesystem::create_directories(g_root + "/proc", ec);
    std::filesystem::create_directories(g_root + "/romfs", ec);
    std::filesystem::copy_file(APPLIANCE_SOURCE_DIR "/tests/fixtures/product/294",
                               g_root + "/proc/product_params", ec);
    std::filesystem::copy_file(APPLIANCE_SOURCE_DIR "/tests/fixtures/usb/usb.ids",
                               g_root + "/romfs/usb.ids", ec);
    if (!readProductParams())
        return false;
    gpio.open();
    gpio.probe();
    gpio.resetTickClock();
    usbHost().prepare();
    setUsbMaxDevs(16);
    resetPortPower();
    paramSet(pk::monitoring, "off");
    paramSet(pk::sw_features, "0");
    paramSet(pk::dsv_sec, "off");
    eth0.name = ethFace;
    pif = &eth0;
    usbConnectInit();
    return true;
}

std::string keyOf(int slot)
{
    return "port key " + std::to_string(slot) + " of the bench";
}

// Keys in every slot of the families, valid by a schedule that covers the
// whole week, and every port asking for them except the open one.
void setKeys()
{
    for (int s = 1; s <= 2 * kKeyPorts; ++s) {
        paramSet(pk::dsv_pkkey_, s, keyOf(s).c_str());
        paramSet(pk::dsv_pkvalid_, s, "week");
        paramSet(pk::dsv_pkalive_, s, "sMtWTFS:00:23:19:12:31:23");
    }
    for (int p = 1; p <= kKeyPorts; ++p) {
        paramSet(pk::dsv_accctrl_, p, p == kOpenPort ? "---" : "key");
        paramSet(pk::dsv_2vlan_, p, "0");
        paramSet(pk::dsv_vendprodIDs_, p, "");
    }
}

// Record and device of a port.
int slotOf(int port)
{
    return port - 1;
}

// A loop device on port, published as the watcher does.
bool publish(int port)
{
    SimUsbHost& sim = *simUsbHost();
    const std::string path = "1." + std::to_string(port);
    const std::string r =
        sim.command("plug id=d" + std::to_string(port) + " bus=1 devpath=" + path + " model=loop");
    if (r.compare(0, 10, "ok devnum=") != 0)
        return false;
    const int devnum = std::atoi(r.c_str() + 10);
    UsbDev& d = myDevs[slotOf(port)];
    d.closeFs();
    d.clear();
    d.bus = 1;
    d.devnum = devnum;
    d.port = port;
    if (usbHost().makeNode(1, devnum, 189, devnum - 1) != 0)
        return false;
    if (!d.readDescriptors(
            (g_root + "/sys/devices/simhcd/usb1/1-" + path + "/descriptors").c_str()))
        return false;
    d.verMajor = 2;
    if (!d.probe())
        return false;
    int locked = muxIn(&d, "bench");
    d.state = USB_DEV_PUBLISHED;
    if (locked)
        muxOut(&d);
    return true;
}

// The SHA-1 proof list of one port as a client sends it.
UsbKeyProofList proofList(int port, int keySlot)
{
    uint8_t digest[kUsbProofSha1Bytes] = {};
    shaKeyProof(keySlot, 0, digest);
    UsbKeyProofList l{};
    makeSha1ProofList(unsigned(port), digest, l);
    return l;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Nanoseconds per key check over every keyed port, or -1 when a check does
// not find the key.
double checkRound(int checks)
{
    const int ports = usbPortCount();
    std::vector<UsbKeyProofList> lists;
    for (int p = 1; p <= ports; ++p)
        if (p != kOpenPort)
            lists.push_back(proofList(p, p + ports));
    int done = 0;
    const auto t0 = Clock::now();
    while (done < checks) {
        for (size_t i = 0; i < lists.size() && done < checks; ++i, ++done) {
            const int port = int(proofEntryPort(lists[i], 0));
            if (checkPortKeys(port, 0, usbProofSha1, &lists[i]) != port + ports)
                return -1;
        }
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / checks;
}

// Nanoseconds of the two SHA-1 digests a check computes, over texts of the
// same length.
double digestRound(int checks)
{
    const std::string text = "ABCD" + keyOf(1);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    unsigned sum = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 2 * checks; ++i) {
        EVP_Digest(text.data(), text.size(), out, &len, EVP_sha1(), nullptr);
        sum += out[0];
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / checks;
    return sum == ~0u ? -1 : ns;
}

// The peer's end of the client's socket.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() { ::close(fd_); }

    bool send(const std::vector<uint8_t>& b)
    {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
            if (n <= 0)
                return false;
            off += size_t(n);
        }
        return true;
    }
    bool recv(uint8_t* p, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, 5000) != 1)
                return false;
            ssize_t r = ::read(fd_, p + got, n - got);
            if (r <= 0)
                return false;
            got += size_t(r);
        }
        return true;
    }
    // The status of the next reply; notices in between are skipped.
    bool reply(uint32_t* status)
    {
        for (;;) {
            uint8_t h[24];
            if (!recv(h, 8))
                return false;
            const uint32_t code = be32(h + 4);
            const size_t headLen = code >= 0x1000 ? 24 : 16;
            if (!recv(h + 8, headLen - 8))
                return false;
            std::vector<uint8_t> payload(be32(h + 12));
            if (!payload.empty() && !recv(payload.data(), payload.size()))
                return false;
            if (code >= 0x1000) {
                *status = be32(h + 16);
                return true;
            }
        }
    }

private:
    static uint32_t be32(const uint8_t* p)
    {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    int fd_;
};

std::vector<uint8_t> request(uint32_t op, uint32_t tag, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> v(16 + payload.size(), 0);
    for (int i = 0; i < 4; ++i) {
        v[size_t(4 + i)] = uint8_t(op >> (24 - 8 * i));
        v[size_t(8 + i)] = uint8_t(tag >> (24 - 8 * i));
    }
    std::copy(payload.begin(), payload.end(), v.begin() + 16);
    return v;
}

// A started client task on one end of a socket pair.
struct Client {
    Client()
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        TcpConnection* c = new TcpConnection(nullptr, nullptr, -1);
        c->fd = sv[0];
        c->state = Connection::Connected;
        UsbSrvPrcs* task = new UsbSrvPrcs(c, false);
        peer = new Peer(sv[1]);
        task->start(0x8000);
    }
    // Closes the peer and waits for the task's end.
    ~Client()
    {
        delete peer;
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (UsbSrvPrcs::alive.load() != 0 && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Peer* peer = nullptr;
};

// A connect of the device on port and its release.
struct PortRequests {
    std::vector<uint8_t> connect, release;
};

PortRequests requestsOf(int port)
{
    std::vector<uint8_t> connect(kUsbConnectKeySize, 0);
    connect[0] = uint8_t(slotOf(port));
    connect[1] = uint8_t(port);
    std::memcpy(&connect[2], "bench", 5);
    const bool keyed = port != kOpenPort;
    if (keyed) {
        uint8_t digest[kUsbProofSha1Bytes] = {};
        shaKeyProof(port + usbPortCount(), 0, digest);
        std::memcpy(&connect[kUsbConnectSize], digest, sizeof digest);
    } else {
        connect.resize(kUsbConnectSize);
    }
    return {request(keyed ? 30 : 25, 1, connect),
            request(6, 2, {uint8_t(slotOf(port)), uint8_t(port)})};
}

// Microseconds per connect (request to reply), each followed by an untimed
// release; false when one is refused.
bool connectRound(Peer& peer, const PortRequests& keyed, const PortRequests& open, int connects,
                  double* keyedUs, double* openUs)
{
    Clock::duration spent[2]{};
    for (int i = 0; i < 2 * connects; ++i) {
        const PortRequests& r = i % 2 ? open : keyed;
        uint32_t status = 1;
        const auto t0 = Clock::now();
        if (!peer.send(r.connect) || !peer.reply(&status))
            return false;
        spent[i % 2] += Clock::now() - t0;
        if (status != 0)
            return false;
        if (!peer.send(r.release) || !peer.reply(&status) || status != 0)
            return false;
    }
    *keyedUs = std::chrono::duration<double, std::micro>(spent[0]).count() / connects;
    *openUs = std::chrono::duration<double, std::micro>(spent[1]).count() / connects;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5, checks = 20000, connects = 400;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--rounds")
            rounds = std::max(1, v);
        else if (a == "--checks")
            checks = std::max(1, v);
        else if (a == "--connects")
            connects = std::max(1, v);
    }
    signal(SIGPIPE, SIG_IGN);
    if (!setUpBoard()) {
        std::fprintf(stderr, "usb_connect_bench: the simulated board did not come up\n");
        return 1;
    }
    setKeys();

    std::vector<double> checkNs, lookupNs, keyedUs, openUs;
    for (int r = 0; r < rounds; ++r) {
        const double c = checkRound(checks);
        const double d = digestRound(checks);
        if (c < 0 || d < 0) {
            std::fprintf(stderr, "usb_connect_bench: a key check did not find the key\n");
            return 1;
        }
        checkNs.push_back(c);
        lookupNs.push_back(c - d);
    }
    if (!publish(kKeyedPort) || !publish(kOpenPort)) {
        std::fprintf(stderr, "usb_connect_bench: no device to connect\n");
        return 1;
    }
    {
        Client client;
        if (!client.peer)
            return 1;
        const PortRequests keyed = requestsOf(kKeyedPort), open = requestsOf(kOpenPort);
        for (int r = 0; r < rounds; ++r) {
            double k = 0, o = 0;
            if (!connectRound(*client.peer, keyed, open, connects, &k, &o)) {
                std::fprintf(stderr, "usb_connect_bench: a connect failed\n");
                return 1;
            }
            keyedUs.push_back(k);
            openUs.push_back(o);
        }
    }
    const double keyed = median(keyedUs), open = median(openUs);
    std::printf("ports: %d, key slots: %d, rounds: %d (medians)\n", usbPortCount(),
                2 * usbPortCount(), rounds);
    std::printf(
        "key check:           %8.2f us/check   (its parameter lookups %.2f us, the rest its two "
        "SHA-1 digests)\n",
        median(checkNs) / 1000.0, median(lookupNs) / 1000.0);
    std::printf(
        "connect with keys:   %8.2f us/connect (port without keys %.2f us, difference %.2f us)\n",
        keyed, open, keyed - open);
    return 0;
}
