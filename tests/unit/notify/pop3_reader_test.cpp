// The command-mail reader against a scripted server on a socket pair: the
// header block of "TOP", lines (split, un-stuffed, quoted-printable), MIME
// parts and boundaries, base64, the subject grammar, and the two bodies a
// command reads ("set parameters" lines, the update attachment).
#include "mail_fixture.h"

#include "mail.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "strutil.h"
#include "tcp.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A Mail whose POP3 link is one end of a socket pair; the test writes the
// server's answers to the other end before the reader runs.
class PairMail : public Mail {
public:
    PairMail()
    {
        int sv[2];
        // SOCK_CLOEXEC keeps both ends out of any child process; sv[0] becomes the reader's link
        // and sv[1] the test's server end.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The connection object only carries the socket here: its descriptor is replaced by the
        // pair's end and its state is set to Connected, so the reader treats the link as open
        // without any connect.
        pop3Link.conn = new TcpConnection(nullptr, nullptr, -1);
        pop3Link.conn->fd = sv[0];
        pop3Link.conn->state = Connection::Connected;
        server = sv[1];
    }
    // Order matters: the link is closed and deleted through its own object, the pointer is
    // cleared, and only then is the server end closed.
    ~PairMail() override
    {
        pop3Link.conn->close();
        delete pop3Link.conn;
        pop3Link.conn = nullptr;
        close(server);
    }
    // Writes the bytes in one piece (one segment for the reader).
    void say(const std::string& s)
    {
        // The loop covers short writes. Everything is written before the reader runs in the same
        // thread, so a script larger than the socket buffer would block here.
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = write(server, s.data() + done, s.size() - done);
            // ASSERT returns from this void helper; without it a result of 0 or -1 would spin
            // forever.
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
    }
    // The server's "TOP" answer for a header block (lines joined by CR LF).
    bool headers(const std::string& block, int size = 4096)
    {
        // A "TOP" reply is the status line, the header lines, then the lone dot line. Each block
        // must end in CR LF so that ".\r\n" stands on its own line; headers("Subject: s\r\n")
        // sends "+OK\r\nSubject: s\r\n.\r\n", and headers("") sends an empty block.
        say("+OK\r\n" + block + ".\r\n");
        PopMsg m;
        m.number = 1;
        // The announced size bounds the read: MessageLongerThanAnnouncedEndsTheRead fails a
        // 200-character subject against a size of 10. The default of 4096 leaves room for every
        // block in this file.
        m.size = size;
        return readHeaders(m);
    }
    // The server's "RETR" answer for a whole message; true when the body
    // follows the headers.
    bool message(const std::string& whole, int size = 1 << 20)
    {
        // The text passed in must hold the headers, a blank line, then the body; callers with no
        // headers pass "\r\n" first.
        say("+OK message follows\r\n" + whole + ".\r\n");
        PopMsg m;
        m.number = 1;
        // The default of 1 << 20 (1048576) is far above any message here, so the size limit never
        // ends these reads.
        m.size = size;
        return retrieve(m);
    }
    // The tests only compare this with zero, as a sign that a parameter change asked for a commit.
    uint32_t commit() const { return commitRequest; }
    int server = -1;
};

// Reads from the descriptor's current offset until end of file or an error and returns all bytes
// read.
std::string fileText(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, size_t(n));
    return s;
}

// The timers are static members shared by every Mail, so they are shortened to 100 for the
// silent-server cases and must be set back to 6000 in TearDown, or later tests would keep the
// short waits.
class Pop3Reader : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        rootFile("/tmp/.keep", "");
        Mail::lineTicks = 100;
        MailLink::prefixTicks = 100;
        // With sessKeys on, both command bodies are refused (the "restricted access" cases), so
        // every test starts with it off.
        paramSet(pk::sessKeys, "off");
        // A known 16-character token; the tests compare Tan with it afterwards to see whether an
        // accepted mail used it up.
        std::snprintf(Tan, sizeof Tan, "%s", "T0kenT0kenT0ken1");
    }
    void TearDown() override
    {
        Mail::lineTicks = 6000;
        MailLink::prefixTicks = 6000;
        MailFixture::TearDown();
    }
};

using CommandMail = Pop3Reader;

}  // namespace

TEST_F(Pop3Reader, HeaderBlock)
{
    struct Case {
        const char* name;
        std::string block;
        const char* from;
        const char* subject;
        int type;
        int encoding;
        // Given only when a boundary is expected; the test then also checks that exactly one
        // boundary level was pushed.
        const char* boundary;  // null: none
        bool autoSubmitted;
    };
    // Notable rows: "From" keeps the blank after the address; lowercase "from" and upper-case
    // "SUBJECT" are not recognised; boundaries of 1 or 128 characters are dropped and the type
    // falls back to none; a multipart type without a boundary leaves the next header intact.
    const Case cases[] = {
        {"plain", "From: Admin <Admin@Example.test>\r\nSubject: cmd: get status\r\n", "Admin@Example.test",
         "cmd: get status", kMimeNone, kMimeNone, nullptr, false},
        {"address without brackets", "From:  ops@example.test \r\nSubject:x\r\n", "ops@example.test ", "x",
         kMimeNone, kMimeNone, nullptr, false},
        {"header names in exact case only", "from: a@b\r\nSUBJECT: y\r\n", "", "", kMimeNone, kMimeNone, nullptr,
         false},
        {"boundary on the next line",
         "Content-Type: multipart/mixed;\r\n boundary=\"------------0A1B\"\r\nSubject: s\r\n", "", "s",
         kMimeMultipart, kMimeNone, "------------0A1B", false},
        {"boundary unquoted", "Content-Type: Multipart/Alternative; boundary=b1-x\r\n", "", "", kMimeMultipart,
         kMimeNone, "b1-x", false},
        {"boundary of one character ignored", "Content-Type: multipart/mixed; boundary=\"x\"\r\n", "", "",
         kMimeNone, kMimeNone, nullptr, false},
        {"boundary of 128 characters ignored",
         "Content-Type: multipart/mixed; boundary=\"" + std::string(128, 'b') + "\"\r\n", "", "", kMimeNone,
         kMimeNone, nullptr, false},
        {"multipart without boundary, next header kept", "Content-Type: multipart/mixed\r\nSubject: kept\r\n", "",
         "kept", kMimeNone, kMimeNone, nullptr, false},
        {"application continued on the next line",
         "Content-Type: application/octet-stream\r\n name=\"From: x@y\"\r\nSubject: z\r\n", "", "z",
         kMimeApplication, kMimeNone, nullptr, false},
        {"application without parameters, next header kept",
         "Content-Type: application/octet-stream\r\nFrom: a@b\r\n", "a@b", "", kMimeApplication, kMimeNone,
         nullptr, false},
        {"encodings", "Content-Type: text/plain\r\nContent-Transfer-Encoding: Quoted-Printable\r\n", "", "",
         kMimeText, kEncQuotedPrintable, nullptr, false},
        {"control characters leave the subject", "Subject: cmd: get\rstatus\x01\r\n", "", "cmd: getstatus",
         kMimeNone, kMimeNone, nullptr, false},
        {"auto reply", "Auto-Submitted: auto-replied\r\n", "", "", kMimeNone, kMimeNone, nullptr, true},
        {"auto-submitted no", "Auto-Submitted: no\r\n", "", "", kMimeNone, kMimeNone, nullptr, false},
        {"over-long line split", "Subject: " + std::string(300, 's') + "\r\nFrom: a@b\r\n", "a@b",
         nullptr, kMimeNone, kMimeNone, nullptr, false},
    };
    // A fresh PairMail per case, so no header state or unread bytes carry over.
    for (const Case& c : cases) {
        PairMail m;
        ASSERT_TRUE(m.headers(c.block)) << c.name;
        EXPECT_STREQ(m.from, c.from) << c.name;
        // A null subject marks the over-long case: 300 characters are cut to 127, and the "From"
        // line after it is still parsed, so the split-off remainder does not swallow the next
        // header.
        if (c.subject)
            EXPECT_STREQ(m.subject, c.subject) << c.name;
        else
            EXPECT_EQ(std::strlen(m.subject), 127u) << c.name;
        EXPECT_EQ(m.contentType, c.type) << c.name;
        EXPECT_EQ(m.transferEncoding, c.encoding) << c.name;
        if (c.boundary) {
            // Level 0 means one boundary on the stack, and -1 means none.
            ASSERT_EQ(m.level, 0) << c.name;
            EXPECT_STREQ(m.boundaries[0], c.boundary) << c.name;
        } else {
            EXPECT_EQ(m.level, -1) << c.name;
        }
        EXPECT_EQ(m.autoSubmitted, c.autoSubmitted) << c.name;
        // The whole reply, end line included, must be consumed, or the next POP3 command would
        // read leftovers.
        EXPECT_TRUE(m.dataComplete()) << c.name;
    }
}

TEST_F(Pop3Reader, Lines)
{
    struct Case {
        const char* name;
        std::string data;  // after "+OK\r\n", up to and without the end line
        bool qp;
        std::vector<std::string> lines;
    };
    // Traces: "..", "...x" and ".y" lose one leading dot; "=3D" and "=3d" both give '='; "soft="
    // ends at the soft break; "=ZZ" and a trailing "=4" stay literal. A 256-character line gives
    // 255 characters plus "b", and the continuation "..", not being a line start, keeps both dots.
    const Case cases[] = {
        {"dot-stuffed lines lose one dot", "..\r\n...x\r\n.y\r\n", false, {".", "..x", ".y"}},
        {"quoted-printable in either case", "a=3D=3db=C3=a4\r\nsoft=\r\n=ZZ=4\r\n", true,
         {"a==b\xc3\xa4", "soft", "=ZZ=4"}},
        {"255 characters split", std::string(255, 'a') + "\r\n" + std::string(256, 'b') + "\r\n", false,
         {std::string(255, 'a'), std::string(255, 'b'), "b"}},
        {"a split line's dots are data", std::string(255, 'a') + "..\r\n", false,
         {std::string(255, 'a'), ".."}},
        {"bare CR and LF stay in the line", "a\rb\nc\r\n", false, {"a\rb\nc"}},
    };
    for (const Case& c : cases) {
        PairMail m;
        // The leading "\r\n" is an empty header block, so readLine starts right at the case data.
        ASSERT_TRUE(m.message("\r\n" + c.data)) << c.name;
        std::vector<std::string> got;
        int n;
        // readLine returns the length of one line in m.line, or a negative value at the end; the
        // last value must be kLineEnd and not an error.
        while ((n = m.readLine(c.qp)) >= 0)
            got.emplace_back(m.line, size_t(n));
        EXPECT_EQ(n, Mail::kLineEnd) << c.name;
        EXPECT_EQ(got, c.lines) << c.name;
    }
}

TEST_F(Pop3Reader, StatusLineAndDataInOneSegment)
{
    PairMail m;
    // The status line and both list lines arrive in one write, so list() must keep the data it
    // buffered along with the status line.
    m.say("+OK 2 messages\r\n1 120\r\n2 99999999999\r\n.\r\n");
    ASSERT_TRUE(m.list());
    ASSERT_EQ(m.popQueue.size(), 2u);
    EXPECT_EQ(m.popQueue[0].size, 120);
    // A huge announced size is clamped.
    EXPECT_EQ(m.popQueue[1].size, Mail::kMaxAnnounced);
}

TEST_F(Pop3Reader, ListLines)
{
    struct Case {
        const char* text;
        bool ok;
        int number, size;
    };
    // parseList accepts leading blanks, tab separators and trailing text, and rejects a missing
    // size, a negative number, a non-digit and an empty line; a 20-digit size is clamped.
    const Case cases[] = {
        {"1 120", true, 1, 120},    {" 7\t33 extra", true, 7, 33}, {"1", false, 0, 0},
        {"-1 5", false, 0, 0},      {"x 5", false, 0, 0},          {"", false, 0, 0},
        {"3 99999999999999999999", true, 3, Mail::kMaxAnnounced},
    };
    for (const Case& c : cases) {
        PopMsg m;
        EXPECT_EQ(Mail::parseList(c.text, &m), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(m.number, c.number) << c.text;
            EXPECT_EQ(m.size, c.size) << c.text;
        }
    }
    PairMail m;
    // After the bad line nothing more is queued ("3 30" is dropped), yet the rest of the reply is
    // still drained, as dataComplete shows.
    m.say("+OK\r\n1 10\r\nbad line\r\n3 30\r\n.\r\n");
    ASSERT_TRUE(m.list());
    EXPECT_EQ(m.popQueue.size(), 1u);
    EXPECT_TRUE(m.dataComplete());
}

TEST_F(Pop3Reader, MessageLongerThanAnnouncedEndsTheRead)
{
    PairMail m;
    // No end line is sent: the 200-character subject alone passes the announced size of 10, which
    // ends the read first, leaving data unread.
    m.say("+OK\r\nSubject: " + std::string(200, 'x') + "\r\n");
    PopMsg msg;
    msg.number = 1;
    msg.size = 10;
    EXPECT_FALSE(m.readHeaders(msg));
    EXPECT_FALSE(m.dataComplete());
}

TEST_F(Pop3Reader, SilentServerEndsTheRead)
{
    PairMail m;
    // The header line arrives but the end line never does, so readHeaders only returns after the
    // shortened wait set in SetUp.
    m.say("+OK\r\nSubject: x\r\n");
    PopMsg msg;
    msg.number = 1;
    msg.size = 1000;
    EXPECT_FALSE(m.readHeaders(msg));
}

TEST_F(Pop3Reader, PartsAndNesting)
{
    // Boundary L3 is announced on a tab-continued line. L4 would be a fourth level, "--L1x" only
    // looks like an L1 delimiter, and the closing "--L3--" and "--L2--" lines pop back down to
    // level 0.
    const std::string msg =
        "Content-Type: multipart/mixed; boundary=\"L1\"\r\n\r\npreamble\r\n"
        "--L1\r\nContent-Type: multipart/alternative; boundary=L2\r\n\r\n"
        "--L2\r\nContent-Type: multipart/related;\r\n\tboundary=\"L3\"\r\n\r\n"
        "--L3\r\nContent-Type: multipart/mixed; boundary=L4\r\n\r\n"
        "--L3\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nx\r\n"
        "--L3--\r\n--L2--\r\n--L1x\r\n--L1\r\nContent-Type: image/png\r\n\r\n--L1--\r\n";
    PairMail m;
    // The first read records L1 at level 0; retrieve then reads the same header block again before
    // the parts begin.
    ASSERT_TRUE(m.headers("Content-Type: multipart/mixed; boundary=\"L1\"\r\n"));
    ASSERT_TRUE(m.message(msg));
    struct Step {
        int level;
        int type;
        int encoding;
    };
    // Trace: "--L1" opens a part declaring L2 (level 1); "--L2" opens one declaring L3 (level 2);
    // the first "--L3" part's L4 is refused, so it has no type; the second "--L3" part is base64
    // text; the two closing lines, then the real "--L1", give the image part at level 0.
    const Step steps[] = {
        {1, kMimeMultipart, kMimeNone},   // L2 pushed
        {2, kMimeMultipart, kMimeNone},   // L3 pushed
        {2, kMimeNone, kMimeNone},        // a fourth level is not taken
        {2, kMimeText, kEncBase64},
        {0, kMimeImage, kMimeNone},       // "--L1x" is no delimiter of L1
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(m.nextPart());
        ASSERT_TRUE(m.readPartHeaders());
        EXPECT_EQ(m.level, s.level);
        EXPECT_EQ(m.contentType, s.type);
        EXPECT_EQ(m.transferEncoding, s.encoding);
    }
    // "--L1--" closes the last level, leaving the boundary stack empty.
    EXPECT_FALSE(m.nextPart());
    EXPECT_EQ(m.level, -1);
}

TEST_F(Pop3Reader, Base64)
{
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        std::string out;
        bool end;
        bool corrupt;
    };
    // Traces: "QUJDRA==" across five calls gives "ABCD" and stops at '-'; "REU" (three left over)
    // flushes "DE" at '-'; "RA" flushes "D"; '*', ' ', 0x80 and '!' are skipped, so "QUJD" gives
    // "ABC"; a single leftover "R" cannot make a byte and reports corruption.
    const Case cases[] = {
        {"groups of four", {"QUJD", "REVG"}, "ABCDEF", false, false},
        {"across blocks", {"Q", "UJ", "DR", "A=", "=\r\n-"}, "ABCD", true, false},
        {"three pending flushed at -", {"QUJDREU-"}, "ABCDE", true, false},
        {"two pending flushed at -", {"QUJDRA", "--b"}, "ABCD", true, false},
        {"garbage skipped", {"Q*U J\x80" "D!"}, "ABC", false, false},
        {"one pending is cut short", {"QUJDR-"}, "ABC", true, true},
    };
    for (const Case& c : cases) {
        PairMail m;
        // Decoding state spans calls, so it is cleared before the first block of each case.
        m.resetBase64();
        std::string out;
        bool end = false;
        bool corrupt = false;
        for (const std::string& b : c.blocks) {
            // 64 bytes hold far more than any block here can decode into, since four input
            // characters give at most three bytes.
            unsigned char buf[64];
            const int n = m.decodeBase64(b.data(), int(b.size()), buf, &end);
            // A negative count means corrupt input; the output decoded so far is then not
            // compared.
            if (n < 0) {
                corrupt = true;
                break;
            }
            out.append(reinterpret_cast<char*>(buf), size_t(n));
            if (end)
                break;
        }
        if (!corrupt) {
            EXPECT_EQ(out, c.out) << c.name;
        }
        EXPECT_EQ(end, c.end) << c.name;
        EXPECT_EQ(corrupt, c.corrupt) << c.name;
    }
}

TEST(CommandMailSubject, Grammar)
{
    struct Case {
        const char* subject;
        int code;
    };
    // The table asserts: "cmd:" in any case, then at least one blank; leading blanks are allowed;
    // "Re:" first gives a reply; an "ack" word is skipped; a second "cmd:" is unknown; trailing
    // words are ignored; "printa" and "print attachment" match but "printer" does not; "dsv/"
    // matches and "dsvx" does not.
    const Case cases[] = {
        {"CMD: GET STATUS", kCmdGetStatus},
        {"  cmd:\tget status please", kCmdGetStatus},
        {"cmd:get status", kCmdUnknown},
        {"Re: cmd: get status", kCmdReply},
        {"cmd: ack get status", kCmdGetStatus},
        {"cmd: get ack status", kCmdGetStatus},
        {"cmd: cmd: get status", kCmdUnknown},
        {"cmd: get servicepage", kCmdGetServicePage},
        {"cmd: get parameters", kCmdGetParameters},
        {"cmd: get hidden", kCmdGetHidden},
        {"cmd: get pagecounter anything", kCmdGetPageCounter},
        {"cmd: set parameters", kCmdSetParameters},
        {"cmd: set status", kCmdUnknown},
        {"cmd: print", kCmdPrint},
        {"cmd: printa", kCmdPrintAttachment},
        {"cmd: printa status", kCmdPrintAttachment},
        {"cmd: print attachment", kCmdPrintAttachment},
        {"cmd: printer", kCmdUnknown},
        {"cmd: update dsv", kCmdUpdateDsv},
        {"cmd: update dsv/", kCmdUpdateDsv},
        {"cmd: update dsvx", kCmdUnknown},
        {"cmd: erase", kCmdErase},
        {"cmd: clean mailqueue", kCmdCleanMailQueue},
        {"cmd: help", kCmdUnknown},
        {"cmd:", kCmdUnknown},
        {"", kCmdUnknown},
        {"status", kCmdUnknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Mail::parseCommand(c.subject), c.code) << c.subject;
}

// A command mail is one batch for the login guard: logins it turns on
// while the administrator has no password stay off; its other lines count.
using CommandMailSessKeysGuardEveryPath = Pop3Reader;

TEST_F(CommandMailSessKeysGuardEveryPath, LoginsStayOffWithoutAnAdministratorPassword)
{
    const std::string tan = "T0kenT0kenT0ken1";
    const struct {
        const char* pwd;
        bool loginsAfter;
    } cases[] = {{"", false}, {"adminpass1", true}};
    for (const auto& c : cases) {
        paramSet(pk::sys_name, "");
        paramSet(pk::sessKeys, "off");
        // The set may report no change when the password already holds this value, so the value
        // itself is checked as the fallback.
        ASSERT_TRUE(paramSet(pk::admin_pwd, c.pwd) || paramText(pk::admin_pwd) == c.pwd);
        std::snprintf(Tan, sizeof Tan, "%s", tan.c_str());
        PairMail m;
        ASSERT_TRUE(m.headers(""));
        ASSERT_TRUE(m.message("\r\nTAN = " + tan + "\r\nsessKeys = on\r\nsys_name = box-3\r\n"));
        EXPECT_TRUE(m.setParameters(nullptr, Tan));
        EXPECT_EQ(paramOn(pk::sessKeys), c.loginsAfter) << c.pwd;
        EXPECT_EQ(paramText(pk::sys_name), "box-3") << c.pwd;
        m.commit();
    }
    // sessKeys and the password are parameters shared with later tests, so both go back to their
    // defaults.
    paramSet(pk::sessKeys, "off");
    paramSet(pk::admin_pwd, "");
}

TEST_F(CommandMail, SetParameters)
{
    const std::string tan = "T0kenT0kenT0ken1";
    struct Case {
        const char* name;
        std::string head;  // header lines
        std::string body;
        bool sessKeys;
        const char* sysName;  // expected afterwards
        bool tanChanged;
    };
    // A correct TAN is used up even when no line gets applied, as the "-" signature case shows;
    // with sessKeys on, nothing is applied and the TAN stays. A token that only starts with the
    // TAN does not match, and in multipart mail the lines of the application part are not applied.
    const Case cases[] = {
        {"line before the TAN ignored, later lines applied", "",
         "sys_name = early\r\n\r\nTAN = " + tan + "\r\nsys_name = late-one\r\n", false, "late-one", true},
        {"TAN name in any case, no blanks", "", "tan=" + tan + "\r\nsys_name=box-2\r\n", false, "box-2", true},
        {"wrong TAN", "", "TAN = WRONGWRONGWRONG1\r\nsys_name = nope\r\n", false, "", false},
        {"TAN as the prefix of a longer token", "", "TAN = " + tan + "x\r\nsys_name = nope\r\n", false, "", false},
        {"restricted access", "", "TAN = " + tan + "\r\nsys_name = nope\r\n", true, "", false},
        {"a line starting with - ends the lines", "", "TAN = " + tan + "\r\n-- \r\nsys_name = sig\r\n", false, "",
         true},
        {"quoted-printable", "Content-Transfer-Encoding: quoted-printable\r\n",
         "TAN =3D " + tan + "\r\nsys_name =3D qp=2Dbox\r\n", false, "qp-box", true},
        {"multipart with the text part second", "Content-Type: multipart/mixed; boundary=\"XX\"\r\n",
         "--XX\r\nContent-Type: application/octet-stream\r\n\r\nTAN = " + tan + "\r\nsys_name = no\r\n"
         "--XX\r\nContent-Type: text/plain\r\n\r\nTAN = " + tan + "\r\nsys_name = second\r\n--XX--\r\n",
         false, "second", true},
    };
    for (const Case& c : cases) {
        paramSet(pk::sys_name, "");
        paramSet(pk::sessKeys, c.sessKeys ? "on" : "off");
        std::snprintf(Tan, sizeof Tan, "%s", tan.c_str());
        PairMail m;
        ASSERT_TRUE(m.headers(c.head)) << c.name;
        ASSERT_TRUE(m.message(c.head + "\r\n" + c.body)) << c.name;
        // setParameters returns true for every case, refused ones included; the outcome is seen
        // only in the parameters and the TAN.
        EXPECT_TRUE(m.setParameters(nullptr, Tan)) << c.name;
        EXPECT_TRUE(m.dataComplete()) << c.name;
        EXPECT_EQ(paramText(pk::sys_name), c.sysName) << c.name;
        EXPECT_EQ(tan != Tan, c.tanChanged) << c.name;
        // A commit is requested exactly when sys_name received a value.
        EXPECT_EQ(m.commit() != 0, c.sysName[0] != 0) << c.name;
    }
    paramSet(pk::sessKeys, "off");
}

TEST_F(CommandMail, ReadOnlyKeyRefused)
{
    paramSet(pk::sys_name, "");
    const std::string life = paramText(pk::life);
    PairMail m;
    ASSERT_TRUE(m.headers(""));
    // "life" cannot be set by mail; the refusal does not stop the lines after it.
    ASSERT_TRUE(m.message("\r\nTAN = " + std::string(Tan) + "\r\nlife = 99999\r\nsys_name = after\r\n"));
    EXPECT_TRUE(m.setParameters(nullptr, Tan));
    EXPECT_EQ(paramText(pk::life), life);
    EXPECT_EQ(paramText(pk::sys_name), "after");
}

TEST_F(CommandMail, UpdateAttachment)
{
    const std::string tan = "T0kenT0kenT0ken1";
    const std::string data = "QUJDREVGR0g=";  // "ABCDEFGH"
    // The delimiter lines are "--" plus the boundary, so "------=B".
    const std::string multi = "Content-Type: multipart/mixed; boundary=\"----=B\"\r\n";
    auto multipart = [&](const std::string& text, const std::string& attach) {
        return "------=B\r\nContent-Type: text/plain\r\n\r\n" + text +
               "\r\n------=B\r\nContent-Type: application/octet-stream;\r\n name=dsv.bin\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" + attach + "\r\n------=B--\r\n";
    };
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        bool sessKeys;
        int result;  // 0: the file
        std::string file;
    };
    // Single-part bodies carry the TAN line, a blank line, then the base64 data. In the multipart
    // cases the TAN is in the text part and the attachment may span lines ("QUJD", "REVG", "R0g="
    // give "ABCDEFGH"). "x" before the token or a shortened token is refused; a leftover "R" is
    // corrupt.
    const Case cases[] = {
        {"single part with the TAN line", "", "\r\nTAN = " + tan + "\r\n\r\n" + data + "\r\n", false, 0, "ABCDEFGH"},
        {"single part without the TAN line", "", data + "\r\n", false, kFetchRefused, ""},
        {"single part, wrong TAN", "", "TAN = x" + tan + "\r\n\r\n" + data + "\r\n", false, kFetchRefused, ""},
        {"single part, restricted access", "", "TAN = " + tan + "\r\n\r\n" + data + "\r\n", true, kFetchRefused,
         ""},
        {"multipart with the TAN", multi, multipart("Hello\r\nTAN = " + tan, "QUJD\r\nREVG\r\nR0g="), false, 0,
         "ABCDEFGH"},
        {"multipart, wrong TAN", multi, multipart("TAN = " + tan.substr(1), data), false, kFetchRefused, ""},
        {"multipart without a TAN", multi, multipart("hi", data), false, kFetchRefused, ""},
        {"multipart, restricted access", multi, multipart("TAN = " + tan, data), true, kFetchRefused, ""},
        {"base64 cut short", multi, multipart("TAN = " + tan, "QUJDR"), false, kFetchCorrupt, ""},
        {"no attachment after the TAN", multi,
         "------=B\r\nContent-Type: text/plain\r\n\r\nTAN = " + tan + "\r\n------=B--\r\n", false, kFetchCorrupt,
         ""},
    };
    for (const Case& c : cases) {
        paramSet(pk::sessKeys, c.sessKeys ? "on" : "off");
        std::snprintf(Tan, sizeof Tan, "%s", tan.c_str());
        PairMail m;
        ASSERT_TRUE(m.headers(c.head)) << c.name;
        ASSERT_TRUE(m.message(c.head + "\r\n" + c.body)) << c.name;
        // Returns an open descriptor on the decoded attachment, or a negative code; the reply is
        // drained in every case.
        const int fd = m.fetchBody(Tan);
        EXPECT_TRUE(m.dataComplete()) << c.name;
        if (c.result == 0) {
            ASSERT_GE(fd, 0) << c.name;
            EXPECT_EQ(fileText(fd), c.file) << c.name;
            close(fd);
            // Accepted: the TAN is used up.
            EXPECT_NE(tan, Tan) << c.name;
        } else {
            EXPECT_EQ(fd, c.result) << c.name;
        }
    }
    paramSet(pk::sessKeys, "off");
}

namespace {

// A command mail's IP-VLAN address that does not parse: the row the mail
// switches on stays off, as the IP-VLAN page refuses such a row; a row
// already running keeps its address.
class VlanAddressEveryPathMail : public CommandMail {};

TEST_F(VlanAddressEveryPathMail, RowSwitchedOnStaysOff)
{
    paramSet(pk::sessKeys, "off");
    // The starting rows are committed first, so the test sees what a mail does to committed
    // values: row 1 is off, and row 2 is on with a valid address.
    paramSet(pk::ipvlan_on_, 1, "off");
    paramSet(pk::ipvlan_on_, 2, "on");
    paramSet(pk::ipvlan_addr_, 2, "198.18.102.2");
    paramTable().commit();
    PairMail m;
    ASSERT_TRUE(m.headers(""));
    // Row 1 gets an address that does not parse and is switched on; row 2 gets a non-address;
    // sys_name checks that the lines after them still apply.
    ASSERT_TRUE(m.message("\r\nTAN = " + std::string(Tan) +
                          "\r\nipvlan_addr_1 = 198.18.300.2\r\nipvlan_on_1 = on\r\n"
                          "ipvlan_addr_2 = vlan-two\r\nsys_name = mailed\r\n"));
    EXPECT_TRUE(m.setParameters(nullptr, Tan));
    EXPECT_EQ(paramText(pk::ipvlan_on_, 1), "off");
    EXPECT_EQ(paramText(pk::ipvlan_on_, 2), "on");
    EXPECT_EQ(paramText(pk::ipvlan_addr_, 2), "198.18.102.2");
    EXPECT_EQ(paramText(pk::sys_name), "mailed");
    // Row 2 is switched off and committed again, so later tests start with no IP-VLAN row running.
    paramSet(pk::ipvlan_on_, 2, "off");
    paramTable().commit();
}

}  // namespace
