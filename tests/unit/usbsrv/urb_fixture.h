// A client task on a socket pair that owns simulated devices: the device
// is put into the table and handed to the client directly (as a connect
// would), and the test speaks the protocol on the other end.
#pragma once
#include "client_fixture.h"
#include "iofile.h"
#include "mailbox.h"
#include "urb.h"
#include "usb_fixture.h"

#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace urbt {
using usbtest::sim;

struct Reply {
    uint32_t opcode = 0, tag = 0, length = 0, status = 0;
    int32_t error = 0;
    uint8_t word0[4] = {};
    std::vector<uint8_t> payload;
    bool notice = false;
};

inline void putBe32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 3; i >= 0; --i)
        v.push_back(uint8_t(x >> (8 * i)));
}

inline void putLe32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

// Opcode 8 as the client sends it.
inline std::vector<uint8_t> urbRequest(uint32_t tag, uint8_t slot, uint8_t port, uint8_t ep, uint8_t type,
                                       uint32_t inLen, const std::vector<uint8_t>& out,
                                       const std::vector<uint32_t>& isoLens = {}, uint32_t isoCount = ~0u,
                                       uint32_t outLen = ~0u, uint8_t echo = 0x5E)
{
    uint32_t n = isoCount == ~0u ? uint32_t(isoLens.size()) : isoCount;
    std::vector<uint8_t> v{uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), echo};
    putBe32(v, 8);
    putBe32(v, tag);
    putBe32(v, 0);
    v.insert(v.end(), {slot, port, ep, type});
    putBe32(v, inLen);
    putBe32(v, outLen == ~0u ? uint32_t(out.size()) : outLen);
    for (uint32_t l : isoLens) {
        putLe32(v, 0);
        putLe32(v, 0);
        putLe32(v, l);
        putLe32(v, 0);
    }
    v.insert(v.end(), out.begin(), out.end());
    return v;
}

inline std::vector<uint8_t> simple(uint32_t op, uint32_t tag, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> v = usbt::request(op, tag);
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(g());
    return v;
}

// VmRSS of this process in KiB.
inline long rssKiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

class UrbTest : public usbtest::BoardTest {
protected:
    void SetUp() override
    {
        usbtest::BoardTest::SetUp();
        installUrbHandlers();
        // Control transfers go to the stand-in here, also after the control
        // tests of the process installed their handler.
        setControlTransferHandler(nullptr);
        setUrbPieceSizes(false);
        if (tls_)
            boardCerts();
        cp_ = std::make_unique<usbt::ClientPair>(tls_);
        if (tls_) {
            ASSERT_TRUE(cp_->tlsUp);
        }
    }
    void TearDown() override
    {
        for (int s : owned_)
            setSlotOwnerBox(s, nullptr);
        ASSERT_TRUE(cp_->end());
        // The client's end releases only the devices it still owns: the
        // reaper record of one the test took away is freed here, its task
        // gone.
        for (int s : taken_)
            myDevs[s].destroyEpollRecord();
        // No transfer outlives its client.
        EXPECT_EQ(sUrb::alive.load(), 0);
    }

    // Plugs a device and hands it to the client: its slot.
    int own(const std::string& plugArgs, int slot = 0, int port = 1)
    {
        int n = plug(plugArgs);
        UsbDev& d = record(slot, n, port);
        EXPECT_EQ(d.openFs(O_RDWR), 1);
        int locked = muxIn(&d, "test");
        d.state = USB_DEV_CONNECTED;
        d.owner = cp_->task->record;
        if (locked)
            muxOut(&d);
        EXPECT_NE(attachReaper(d.owner, slot), nullptr);
        setSlotOwnerBox(slot, cp_->box);
        owned_.push_back(slot);
        return slot;
    }

    // Takes an owned device from the client behind its back.
    void takeAway(int slot)
    {
        myDevs[slot].owner = nullptr;
        taken_.push_back(slot);
    }

    bool send(const std::vector<uint8_t>& v) { return cp_->peer->send(v.data(), v.size()); }

    // The next frame within ticks (1/100 s); false on time-out or end.
    bool next(Reply& r, int ticks = 1500)
    {
        uint8_t h[24];
        if (cp_->peer->recv(h, 8, ticks) != 8)
            return false;
        r = Reply{};
        r.opcode = usbt::be32(h + 4);
        r.notice = r.opcode < 0x1000;
        size_t headLen = r.notice ? 16 : 24;
        if (cp_->peer->recv(h + 8, headLen - 8) != headLen - 8)
            return false;
        std::memcpy(r.word0, h, 4);
        r.tag = usbt::be32(h + 8);
        r.length = usbt::be32(h + 12);
        if (!r.notice) {
            r.status = usbt::be32(h + 16);
            r.error = int32_t(usbt::be32(h + 20));
        }
        r.payload.assign(r.length, 0);
        return cp_->peer->recv(r.payload.data(), r.length) == r.length;
    }

    // Frames until the final completion of tag; IN data joined.
    bool finalOf(uint32_t tag, Reply& fin, std::vector<uint8_t>* data = nullptr, int* pieces = nullptr)
    {
        Reply r;
        while (next(r)) {
            if (r.tag != tag || r.notice)
                continue;
            if (data)
                data->insert(data->end(), r.payload.begin(), r.payload.end());
            if (r.opcode == kUsbReplyUrbPiece) {
                if (pieces)
                    ++*pieces;
                continue;
            }
            fin = r;
            return true;
        }
        return false;
    }

    // A keep-alive answered in step: the stream is still understood.
    bool understood(uint32_t tag = 0x4B41)
    {
        if (!send(simple(16, tag, {'p', 'i', 'n', 'g'})))
            return false;
        Reply r;
        while (next(r))
            if (r.opcode == 0x1010)
                return r.tag == tag && r.payload == std::vector<uint8_t>{'p', 'i', 'n', 'g'};
        return false;
    }

    // A counter of the device's sim stats ("submitted_81" ...).
    static long stat(const std::string& id, const std::string& key)
    {
        std::string s = sim().command("stats id=" + id);
        size_t p = s.find(" " + key + "=");
        return p == std::string::npos ? -1 : std::stol(s.substr(p + key.size() + 2));
    }

    // The shared device key pair in the board's root, put there once per process.
    static void boardCerts()
    {
        static const bool made = [] {
            // A TLS peer that has gone must fail a write, not end the test.
            signal(SIGPIPE, SIG_IGN);
            return th::CertRoot::putDevicePair(usbtest::root() + "/etc/certs");
        }();
        ASSERT_TRUE(made);
    }

    bool tls_ = false;  // the client speaks TLS (set before SetUp)
    std::unique_ptr<usbt::ClientPair> cp_;
    std::vector<int> owned_;
    std::vector<int> taken_;
};

}  // namespace urbt
