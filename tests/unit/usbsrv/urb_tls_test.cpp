// OUT payloads through TLS: however the client's records fall against the
// server's socket reads and the transfer's 64 KiB pieces, and with a key
// update inside the payload, the device gets every byte once and in order.
#include "urb_fixture.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
using namespace urbt;

constexpr uint8_t kBulk = 3;
const char* const kLoop = "id=a model=loop bus=1 devpath=1.1";

struct OutCase {
    const char* name;
    std::vector<size_t> records;   // plaintext per SSL_write, repeated
    std::vector<size_t> segments;  // TLS bytes per socket write, repeated
    size_t keyUpdateAt;            // request bytes before a key update (0: none)
};

const OutCase kOutCases[] = {
    // Records cut inside their 5-byte header, inside the body, one byte
    // before their end: the server finds half records on the socket.
    {"RecordsCutAcrossSocketWrites", {16384}, {3, 16000, 1, 40000, 777}, 0},
    // Records of every size, the headers of both requests split between
    // records, and piece boundaries inside records.
    {"OddRecordsAcrossPieces", {7, 1000, 30000, 16383}, {65536}, 0},
    // The client renews its keys (and asks the server to) in the middle of
    // the second piece; the key update's record arrives cut.
    {"KeyUpdateInsidePayload", {16384}, {5000, 3}, 70000},
};

class usb_urb_TlsOut : public UrbTest, public ::testing::WithParamInterface<OutCase> {
protected:
    usb_urb_TlsOut() { tls_ = true; }

    // From here on the peer's records go to memory; sendPlanned writes
    // them to the socket in the case's segments.
    void holdRecords()
    {
        SSL* ssl = cp_->peer->conn().ssl;
        mem_ = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, mem_);  // the session owns it now
    }

    // Encrypts v in the case's record sizes (a key update after
    // keyUpdateAt bytes of it), then sends the TLS bytes in the case's
    // segments with a short pause after each.
    bool sendPlanned(const std::vector<uint8_t>& v, size_t keyUpdateAt)
    {
        const OutCase& c = GetParam();
        SSL* ssl = cp_->peer->conn().ssl;
        size_t done = 0;
        for (size_t i = 0; done < v.size(); ++i) {
            size_t n = std::min(c.records[i % c.records.size()], v.size() - done);
            if (keyUpdateAt > done && keyUpdateAt < done + n)
                n = keyUpdateAt - done;
            // The session writes partially: one record per call at most.
            for (size_t w = 0; w < n;) {
                const int r = SSL_write(ssl, v.data() + done + w, int(n - w));
                if (r <= 0)
                    return false;
                w += size_t(r);
            }
            done += n;
            if (keyUpdateAt && done == keyUpdateAt && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1)
                return false;
        }
        char* bytes = nullptr;
        const long total = BIO_get_mem_data(mem_, &bytes);
        std::vector<char> wire(bytes, bytes + total);
        (void)BIO_reset(mem_);
        const int fd = cp_->peer->conn().fd;
        size_t sent = 0;
        for (size_t i = 0; sent < wire.size(); ++i) {
            const size_t n = std::min(c.segments[i % c.segments.size()], wire.size() - sent);
            size_t part = 0;
            while (part < n) {
                const ssize_t r = ::send(fd, wire.data() + sent + part, n - part, MSG_NOSIGNAL);
                if (r <= 0)
                    return false;
                part += size_t(r);
            }
            sent += n;
            // Not a wait for anything: it lets the server find the stream
            // cut here.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    BIO* mem_ = nullptr;
};

TEST_P(usb_urb_TlsOut, PayloadReachesTheDeviceWholeAndInOrder)
{
    own(kLoop);
    holdRecords();
    const auto data = randomBytes(200000, 21);
    ASSERT_TRUE(sendPlanned(urbRequest(1, 0, 1, 0x01, kBulk, 0, data), GetParam().keyUpdateAt));
    Reply fin;
    ASSERT_TRUE(finalOf(1, fin));
    EXPECT_EQ(fin.status, 0u);
    EXPECT_EQ(stat("a", "submitted_01"), 4);  // 65536 x 3 + 3392
    // The loop device gives back what it took; the stream is still in step.
    ASSERT_TRUE(sendPlanned(urbRequest(2, 0, 1, 0x81, kBulk, 200000, {}), 0));
    std::vector<uint8_t> got;
    ASSERT_TRUE(finalOf(2, fin, &got));
    EXPECT_EQ(fin.status, 0u);
    EXPECT_TRUE(got == data) << "got " << got.size() << " bytes back";
}

INSTANTIATE_TEST_SUITE_P(Records, usb_urb_TlsOut, ::testing::ValuesIn(kOutCases),
                         [](const ::testing::TestParamInfo<OutCase>& i) { return std::string(i.param.name); });

}  // namespace
