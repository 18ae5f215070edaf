// The attribute values, the page values and their safety across threads.
#include "cert_fixture.h"

#include <cstring>
#include <thread>
#include <vector>

using CertStore = CertFixture;

// setAttribute stores at index plus offset. In these rows, sums from 0 to 30 are accepted. Any
// other sum returns 0, prints the sum, and stores nothing. For example, 8+22 stores at 30, while
// 9+22 is refused as 31.
TEST_F(CertStore, AttributeIndexPlusOffsetMustNameAValue)
{
    struct Row {
        int index, offset;
        int result;
        int stored;  // value index that holds it, -1 none
        const char* message;
    };
    const Row rows[] = {
        {8, 22, 1, 30, ""},                          // i_mail: the last value
        {9, 22, 0, -1, "ERROR: illegal idx:31\n"},   // past the values
        {10, 22, 0, -1, "ERROR: illegal idx:32\n"},  // the parser's old issuer e-mail slot
        {31, 0, 0, -1, "ERROR: illegal idx:31\n"},
        {-1, 0, 0, -1, "ERROR: illegal idx:-1\n"},
        {0, 0, 1, 0, ""},
    };
    Cert* c = Cert::instance();
    for (const Row& r : rows) {
        // Clearing each row keeps one row's value from showing up in the next row's checks.
        c->clearValues();
        testing::internal::CaptureStdout();
        EXPECT_EQ(c->setAttribute(r.index, "v", -1, r.offset), r.result) << r.index << "+" << r.offset;
        // Flushes stdio before reading the capture, so a buffered message is not missed.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.message);
        // Every slot is checked: only the expected one may hold "v".
        for (int i = 0; i < Cert::kAttribs; ++i)
            EXPECT_EQ(c->attribute(i), i == r.stored ? "v" : "") << r.index << "+" << r.offset << " at " << i;
    }
}

// Values share one pool of kPoolSize bytes, and each needs its length plus a terminator. The big
// value uses kPoolSize-9 bytes, leaving 9. "123456789" needs 10 and is refused with its slot left
// empty; "12345678" needs 9 and fits exactly.
TEST_F(CertStore, PoolFullDropsTheValue)
{
    Cert* c = Cert::instance();
    std::string big(Cert::kPoolSize - 10, 'x');
    EXPECT_EQ(c->setAttribute(0, big.c_str()), 1);
    EXPECT_EQ(c->setAttribute(1, "123456789"), 0);  // 10 bytes with its end: no room
    EXPECT_EQ(c->attribute(1), "");
    EXPECT_EQ(c->setAttribute(1, "12345678"), 1);   // exactly fills the pool
    EXPECT_EQ(c->attribute(1), "12345678");
    // An empty value is refused.
    EXPECT_EQ(c->setAttribute(2, ""), 0);
    // The refusals leave the earlier value whole.
    EXPECT_EQ(c->attribute(0), big);
}

// With the append flag set, index 6 joins with '/' and index 0 with ','. A prefix follows the
// comma: for index 7, " DNS:" turns "DNS:x" plus "y" into "DNS:x, DNS:y".
TEST_F(CertStore, AppendJoinsWithSlashForDomainComponentsElseComma)
{
    struct Row {
        int index;
        const char* first;
        const char* prefix;
        const char* second;
        const char* want;
    };
    const Row rows[] = {
        {6, "a", nullptr, "b", "a/b"},
        {7, "DNS:x", " DNS:", "y", "DNS:x, DNS:y"},
        {0, "one", nullptr, "two", "one,two"},
    };
    Cert* c = Cert::instance();
    for (const Row& r : rows) {
        c->clearValues();
        ASSERT_EQ(c->setAttribute(r.index, r.first), 1);
        ASSERT_EQ(c->setAttribute(r.index, r.second, -1, 0, r.prefix, true), 1);
        EXPECT_EQ(c->attribute(r.index), r.want);
    }
    // Appending to a value that was not stored last keeps the others whole.
    c->clearValues();
    // Another value is stored in between, so the append must extend slot 6 without touching slot
    // 0.
    c->setAttribute(6, "a");
    c->setAttribute(0, "cn");
    c->setAttribute(6, "b", -1, 0, nullptr, true);
    EXPECT_EQ(c->attribute(6), "a/b");
    EXPECT_EQ(c->attribute(0), "cn");
    // Issuer values append with their own offset.
    c->setAttribute(6, "x", -1, 22);
    // Index 6 with offset 22 is slot 28, and the append lands there too.
    c->setAttribute(6, "y", -1, 22, nullptr, true);
    EXPECT_EQ(c->attribute(28), "x/y");
}

// setHexAttribut writes each byte as two lower-case hex digits joined by ':'. The flag reverses
// the byte order: {0a, bc, 01} gives "0a:bc:01", or "01:bc:0a" reversed. Index 9 with offset 20
// stores at 29. A length of 0 returns 0 and prints an error.
TEST_F(CertStore, HexValues)
{
    const unsigned char b[] = {0x0a, 0xbc, 0x01};
    Cert* c = Cert::instance();
    EXPECT_EQ(c->setHexAttribut(8, false, b, 3), 1);
    EXPECT_EQ(c->attribute(8), "0a:bc:01");
    EXPECT_EQ(c->setHexAttribut(8, true, b, 3), 1);
    EXPECT_EQ(c->attribute(8), "01:bc:0a");
    EXPECT_EQ(c->setHexAttribut(9, false, b, 1, 20), 1);
    EXPECT_EQ(c->attribute(29), "0a");
    testing::internal::CaptureStdout();
    EXPECT_EQ(c->setHexAttribut(8, false, b, 0), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("setHexAttribut ERROR: illegal idx:8 valen:0"), 0u);
}

// release is expected to drop the values and set the state to CERT_IDLE. In CERT_ACCEPTED and
// CERT_GENERATING it keeps both the values and the state.
TEST_F(CertStore, ReleaseClearsUnlessAGenerationIsPending)
{
    struct Row {
        int state;
        bool kept;
    };
    const Row rows[] = {{CERT_IDLE, false}, {CERT_ACCEPTED, true}, {CERT_GENERATING, true}, {CERT_GENERATED, false}};
    for (const Row& r : rows) {
        Cert* c = Cert::instance();
        c->setAttribute("cn", "kept?");
        Cert::certProcessState.store(r.state);
        Cert::release();
        EXPECT_EQ(attr("cn"), r.kept ? "kept?" : "<absent>") << r.state;
        EXPECT_EQ(Cert::certProcessState.load(), r.kept ? r.state : CERT_IDLE);
        // Forces idle and releases again, so the next row starts with no values.
        Cert::certProcessState.store(CERT_IDLE);
        Cert::release();
    }
    // Absent: every value reads empty.
    EXPECT_EQ(Cert::instance()->attribute(0), "");
}

// templateValue returns the number of characters written. Files are never removed between rows, so
// each row adds to the ones before. Kind 3 reads ISSUED only once both cert_srv.pem and
// cert_pkey.pem exist, kind 4 needs the imported pair, and kind 7 needs only cert_mime.pem.
TEST_F(CertStore, PageValues)
{
    ASSERT_TRUE(selfSigned("srv", "/CN=page/O=P", "", 1024));
    ASSERT_EQ(run("openssl req -new -key srv.key -out req.pem -subj /CN=request"), 0);
    const std::string reqText = slurp(w("req.pem"));
    // Each row: which files exist, the kind and name asked, the value.
    struct Row {
        const char* files;  // cp commands into the certificate directory
        int kind;
        const char* name;
        size_t size;
        const char* want;
        int result;  // -1: the length of want
    };
    const std::string d = certs();
    const Row rows[] = {
        {"", 3, "state", 64, "MISSING", -1},
        {"cp srv.pem C/cert_srv.pem", 3, "state", 64, "MISSING", -1},  // 3 asks for the server key
        {"cp srv.key C/cert_pkey.pem", 3, "state", 64, "ISSUED", -1},
        {"cp srv.pem C/cert_fsrv.pem", 4, "state", 64, "MISSING", -1},  // 4 asks for the imported key
        {"cp srv.key C/cert_fpkey.pem", 4, "state", 64, "ISSUED", -1},
        {"cp srv.pem C/cert_mime.pem", 7, "state", 64, "ISSUED", -1},
        {"", 6, "state", 64, "MISSING", -1},
        {"", 3, "no-such-key", 64, "-- internal error --", -1},
        {"", 3, "state", 31, "", 0},
    };
    char b[4096];
    for (const Row& r : rows) {
        if (*r.files) {
            std::string cmd = r.files;
            // Replaces the " C/" placeholder with the live certificate directory.
            cmd.replace(cmd.find(" C/"), 3, " " + d + "/");
            ASSERT_EQ(run(cmd), 0);
        }
        // Filling with '#' makes an untouched buffer visible: the test expects a 31-byte buffer
        // left untouched, and a 0 result with a larger buffer to write an empty string.
        std::memset(b, '#', sizeof b);
        int n = Cert::instance()->templateValue(r.kind, r.name, b, r.size);
        EXPECT_EQ(n, r.result < 0 ? int(std::strlen(r.want)) : r.result) << r.name << " " << r.kind;
        if (n > 0)
            EXPECT_EQ(std::string(b), r.want) << r.name << " " << r.kind;
        else
            EXPECT_EQ(b[0], r.size < 32 ? '#' : 0);
    }
    // A load parsed the certificate: its values follow.
    ASSERT_TRUE(Cert::load(3));
    // After load(3) the server certificate's values are readable: cn "page" and key size "1024".
    Cert* c = Cert::instance();
    EXPECT_EQ(c->templateValue(3, "cn", b, 64), 4);
    EXPECT_EQ(std::string(b), "page");
    EXPECT_EQ(c->templateValue(3, "bits", b, 64), 4);
    EXPECT_EQ(std::string(b), "1024");
    // The request's text, cut to the buffer.
    ASSERT_EQ(run("cp req.pem " + d + "/cert_req.pem"), 0);
    // The request text is read from cert_req.pem before kind 6 can return it.
    ASSERT_TRUE(c->loadRequestText());
    EXPECT_EQ(c->templateValue(6, "text", b, sizeof b), int(reqText.size()));
    EXPECT_EQ(std::string(b), reqText);
    // A 40-byte buffer gets 39 characters plus the terminator.
    EXPECT_EQ(c->templateValue(6, "text", b, 40), 39);
    EXPECT_EQ(std::string(b), reqText.substr(0, 39));
    // A value longer than the buffer is left out.
    c->setAttribute("ou", std::string(100, 'o').c_str());
    // 100 characters do not fit in 64 bytes, so 0 is returned.
    EXPECT_EQ(c->templateValue(3, "ou", b, 64), 0);
}

// Four reader threads keep reading while the main thread alternately installs two certificates
// into slot 7, loading and releasing each, 60 times. A reader must see either an empty cn or one
// of the two whole values, never a mix.
TEST_F(CertStore, ReadersInOtherThreadsWhileTheFileChanges)
{
    ASSERT_TRUE(selfSigned("a", "/CN=first value/O=A"));
    ASSERT_TRUE(selfSigned("b", "/CN=second/O=B/OU=a longer unit name"));
    const std::string a = slurp(w("a.pem")), b = slurp(w("b.pem"));
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            char buf[256];
            while (!stop.load()) {
                // object() may return null between a release and the next load, and readers skip
                // those turns.
                Cert* c = Cert::object();
                if (c) {
                    std::string cn = c->attribute(0);
                    EXPECT_TRUE(cn.empty() || cn == "first value" || cn == "second") << cn;
                    c->templateValue(7, "ou", buf, sizeof buf);
                }
                ++reads;
            }
        });
    for (int i = 0; i < 60; ++i) {
        // Odd turns install a and even turns install b, so b goes in first.
        const std::string& text = (i % 2) ? a : b;
        spit(w("up.pem"), text);
        int fd = openRead(w("up.pem"));
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(CertRdWrite(7, fd));
        close(fd);
        EXPECT_TRUE(Cert::load(7));
        Cert::release();
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    // Shows that the readers really ran alongside the changes.
    EXPECT_GT(reads.load(), 0);
}
