// OUT payloads through TLS: however the client's records fall against the
// server's socket reads and the transfer's 64 KiB pieces, and with a key
// update inside the payload, the device gets every byte once and in order.
// Requests whose records the server read together with others are answered
// without waiting for the socket to become readable again.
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

// A TLS client whose records can be held in memory and sent in pieces of
// the test's choosing.
class TlsClientTest : public UrbTest {
protected:
    TlsClientTest() { tls_ = true; }

    // From here on the peer's records go to memory.
    void holdRecords()
    {
        SSL* ssl = cp_->peer->conn().ssl;
        mem_ = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, mem_);  // the session owns it now
    }

    BIO* mem_ = nullptr;
};

class usb_urb_TlsOut : public TlsClientTest, public ::testing::WithParamInterface<OutCase> {
protected:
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

// Where the client's stream is cut in two: the first part holds a transfer
// and keep-alives in whole records, the second part what follows the cut.
enum class Cut { None, InsideLastHeader, InsideLastBody };

struct BatchCase {
    const char* name;
    Cut cut;
};

const BatchCase kBatchCases[] = {
    // Every record in one socket write: the server's first read takes all.
    {"AllRecordsInOneSegment", Cut::None},
    // The last keep-alive's record cut inside its 5-byte header, or inside
    // its body, behind whole records that must not wait for it.
    {"LastRecordCutInItsHeader", Cut::InsideLastHeader},
    {"LastRecordCutInItsBody", Cut::InsideLastBody},
};

class usb_urb_TlsBatched : public TlsClientTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(usb_urb_TlsBatched, WholeRecordsAreServedWithoutWaitingForTheSocket)
{
    const Cut cut = GetParam().cut;
    own(kLoop);
    holdRecords();
    SSL* ssl = cp_->peer->conn().ssl;
    auto write = [&](const std::vector<uint8_t>& v) {
        for (size_t w = 0; w < v.size();) {
            const int r = SSL_write(ssl, v.data() + w, int(v.size() - w));
            if (r <= 0)
                return false;
            w += size_t(r);
        }
        return true;
    };
    const auto data = randomBytes(100000, 5);
    ASSERT_TRUE(write(urbRequest(1, 0, 1, 0x01, kBulk, 0, data)));
    const uint32_t kKeepAlives[] = {0x4B01, 0x4B02, 0x4B03};
    size_t lastStart = 0;
    for (uint32_t tag : kKeepAlives) {
        lastStart = size_t(BIO_pending(mem_));
        ASSERT_TRUE(write(simple(16, tag, {'p', 'i', 'n', 'g'})));
    }
    char* bytes = nullptr;
    const long total = BIO_get_mem_data(mem_, &bytes);
    const std::vector<char> wire(bytes, bytes + total);
    size_t first = wire.size();
    if (cut == Cut::InsideLastHeader)
        first = lastStart + 2;
    else if (cut == Cut::InsideLastBody)
        first = wire.size() - 10;
    const int fd = cp_->peer->conn().fd;
    auto sendRange = [&](size_t from, size_t to) {
        while (from < to) {
            const ssize_t r = ::send(fd, wire.data() + from, to - from, MSG_NOSIGNAL);
            if (r <= 0)
                return false;
            from += size_t(r);
        }
        return true;
    };
    // Frames until the transfer's completion and want keep-alive answers
    // came (in whatever order the device and the requests make them).
    bool done = false;
    std::vector<uint32_t> answered;
    auto collect = [&](size_t want) {
        Reply r;
        while ((!done || answered.size() < want) && next(r)) {
            if (r.opcode == 0x1010u && std::string(r.payload.begin(), r.payload.end()) == "ping")
                answered.push_back(r.tag);
            else if (r.tag == 1 && !r.notice && r.opcode != kUsbReplyUrbPiece)
                done = r.status == 0;
        }
        return done && answered.size() == want;
    };
    ASSERT_TRUE(sendRange(0, first));
    // Everything whole in the first part is answered before the rest is
    // sent: a server waiting for the socket here would never answer.
    ASSERT_TRUE(collect(first == wire.size() ? 3 : 2))
        << answered.size() << " keep-alives answered";
    ASSERT_TRUE(sendRange(first, wire.size()));
    ASSERT_TRUE(collect(3));
    EXPECT_EQ(answered, std::vector<uint32_t>(std::begin(kKeepAlives), std::end(kKeepAlives)));
    EXPECT_EQ(stat("a", "submitted_01"), 2);  // 65536 + 34464
}

INSTANTIATE_TEST_SUITE_P(Records, usb_urb_TlsOut, ::testing::ValuesIn(kOutCases),
                         [](const ::testing::TestParamInfo<OutCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Records, usb_urb_TlsBatched, ::testing::ValuesIn(kBatchCases),
                         [](const ::testing::TestParamInfo<BatchCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
