// The POP3 side of Mail: one poll (connect, login, STAT, LIST, read and
// delete every message, QUIT) and the link's status-line reads.
#include "mail.h"
#include "param_access.h"
#include "tcp.h"
#include "ticks.h"

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int64_t Mail::lineTicks = 6000;

namespace {

// POP3 error codes (their texts are Mail::stateText's).
enum : int {
    kPopErrApop = 8,
    kPopErrStamp = 9,
    kPopErrConnect = 10,
    kPopErrDele = 12,
    kPopErrDns = 13,
    kPopErrList = 14,
    kPopErrPass = 20,
    kPopErrRetr = 22,
    kPopErrScan = 23,
    kPopErrStat = 25,
    kPopErrStatScan = 26,
    kPopErrUser = 27,
};

// p3His only rises within these calls: 2 after the server name resolved, 3 once connected, 4 after
// the greeting, 5 after login and 6 once the messages were handled.
void raisePopStage(int s)
{
    if (Mail::p3His < s)
        Mail::p3His = s;
}

// A configured text as one command argument: no CR or LF can end the
// command early.
std::string argument(const std::string& text)
{
    // Example: "ab\r\nc" becomes "ab  c".
    std::string s;
    for (char c : text)
        s += c == '\r' || c == '\n' ? ' ' : c;
    return s;
}

// Reads a non-negative decimal number at *p (blanks before it skipped);
// values above max are clamped. False when no digit is there.
bool readCount(const char** p, long long max, int* out)
{
    // Example with max 100: "12345" stops growing at 123, the first value above 100, then reads
    // the rest of the digits and gives 100. Since growth stops once v passes max, v stays below
    // max * 10 + 10, which fits a long long.
    const char* s = *p;
    while (*s == ' ' || *s == '\t')
        ++s;
    if (*s < '0' || *s > '9')
        return false;
    long long v = 0;
    while (*s >= '0' && *s <= '9') {
        if (v <= max)
            v = v * 10 + (*s - '0');
        ++s;
    }
    *out = int(v > max ? max : v);
    *p = s;
    return true;
}

}  // namespace

// Returns -1 with no connection or when unread bytes fill the buffer; otherwise readRaw's result,
// and positive counts are appended at rxEnd.
int MailLink::fill(int64_t ticks)
{
    if (!conn)
        return -1;
    if (rxStart >= rxEnd)
        rxStart = rxEnd = 0;
    if (rxEnd >= kRxSize)
        return -1;
    const int r = conn->readRaw(rx + rxEnd, kRxSize - rxEnd, ticks);
    if (r > 0)
        rxEnd += r;
    return r;
}

int MailLink::statusLine(const char* cmd, const char* expect, char* out, int size)
{
    // Returns 0 when the line starts with expect, -2 for any other line, -1 on a timeout or a
    // failed read, and -3 when the command could not be sent.
    if (cmd && !send(cmd, int(std::strlen(cmd))))
        return -3;
    // The whole line within prefixTicks: a server that trickles bytes
    // cannot hold the task longer than a silent one.
    const int64_t deadline = monotonicMs() + prefixTicks * 10;
    int kept = 0;
    bool afterCr = false;
    out[0] = 0;
    auto keep = [&](char c) {
        if (kept < size - 1) {
            out[kept++] = c;
            out[kept] = 0;
        }
    };
    for (;;) {
        while (rxStart < rxEnd) {
            const char c = rx[rxStart++];
            // Only a CR directly followed by LF ends the line. A lone CR is kept in out, and a
            // line longer than size - 1 is cut there while it is still read to its end. Example:
            // "+OK 2 320\r\n" leaves "+OK 2 320" and returns 0.
            if (afterCr && c == '\n') {
                const size_t n = std::strlen(expect);
                return std::strncmp(out, expect, n) == 0 ? 0 : -2;
            }
            if (afterCr)
                keep('\r');
            afterCr = c == '\r';
            if (!afterCr)
                keep(c);
        }
        const int64_t left = (deadline - monotonicMs()) / 10;
        if (left <= 0 || fill(left) <= 0)
            return -1;
    }
}

bool Mail::apopDigest(const char* stamp, const char* password, char out[33])
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // MD5 over the stamp followed by the password; only a 16-byte result counts.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, stamp, std::strlen(stamp)) == 1 &&
              EVP_DigestUpdate(ctx, password, std::strlen(password)) == 1 &&
              EVP_DigestFinal_ex(ctx, md, &len) == 1 && len == 16;
    EVP_MD_CTX_free(ctx);
    out[0] = 0;
    // Lowercase hex, 32 characters plus the terminator. On failure out stays empty.
    for (unsigned int i = 0; ok && i < len; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", md[i]);
    return ok;
}

bool Mail::parseList(const char* text, PopMsg* out)
{
    const char* p = text;
    PopMsg m;
    // A LIST line is "number size"; the size is clamped to kMaxAnnounced.
    if (!readCount(&p, INT_MAX, &m.number) || !readCount(&p, kMaxAnnounced, &m.size))
        return false;
    *out = m;
    return true;
}

void Mail::clearQueue()
{
    popQueue.clear();
}

bool Mail::list()
{
    char status[256];
    // A refused LIST and a failed read both give kPopErrList.
    if (pop3Link.statusLine("LIST\r\n", "+OK", status, int(sizeof status)) != 0) {
        popFail(kPopErrList);
        return false;
    }
    // The queue is emptied first, so it holds only this listing's messages.
    clearQueue();
    beginData(-1);
    for (;;) {
        const int n = readLine();
        if (n == -1) {
            popFail(kPopErrList);
            return false;
        }
        if (n == kLineEnd)
            return true;
        PopMsg m;
        if (!parseList(line, &m))
            break;
        popQueue.push_back(m);
    }
    // A line that does not read as a list entry ends the list; the rest of
    // the answer is dropped.
    while (true) {
        const int n = readLine();
        if (n == kLineEnd)
            return true;
        if (n == -1) {
            popFail(kPopErrList);
            return false;
        }
    }
}

bool Mail::readHeaders(PopMsg& msg)
{
    char status[256];
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "TOP %d 0\r\n", msg.number);
    const int r = pop3Link.statusLine(cmd, "+OK", status, int(sizeof status));
    // A refusal leaves the link in step; a failed read does not.
    dataEnded_ = r == -2;
    if (r != 0) {
        popFail(r == -1 ? kPopErrScan : kPopErrRetr);
        return false;
    }
    beginData(int64_t(msg.size) + 3);
    transferEncoding = kMimeNone;
    contentType = kMimeNone;
    // The per-message header state starts afresh for each message.
    level = -1;
    commandCode = kCmdUnknown;
    from[0] = 0;
    subject[0] = 0;
    autoSubmitted = false;
    resetBase64();
    for (;;) {
        const int n = readLine();
        if (n == -1) {
            popFail(kPopErrScan);
            return false;
        }
        if (n == kLineEnd)
            break;
        // name ":" value, blanks around both skipped.
        const char* p = skipBlanks(line);
        const char* colon = std::strchr(p, ':');
        if (!colon || colon == p)
            continue;
        const char* nameEnd = colon;
        while (nameEnd > p && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t'))
            --nameEnd;
        const std::string name(p, size_t(nameEnd - p));
        const char* value = skipBlanks(colon + 1);
        if (name == "From") {
            // The address inside the last "<...>": "Name <a@b>" gives "a@b". Without brackets the
            // whole value is taken.
            const char* lt = std::strrchr(value, '<');
            const char* gt = lt ? std::strchr(lt, '>') : nullptr;
            if (lt && gt)
                std::snprintf(from, sizeof from, "%.*s", int(gt - lt - 1), lt + 1);
            else
                std::snprintf(from, sizeof from, "%s", value);
        } else if (name == "Subject") {
            std::snprintf(subject, sizeof subject, "%s", value);
        } else if (name == "Content-Transfer-Encoding") {
            parseTransferEncoding(value);
        } else if (name == "Content-Type") {
            parseContentType(value);
        } else if (name == "Auto-Submitted") {
            // RFC 3834: anything but "no" is a machine's message.
            std::string v(value);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == ';'))
                v.pop_back();
            // Examples: "no" and "No (x)" give false, while "auto-replied" and "nothing" give
            // true, because the third character of "nothing" is 't'.
            autoSubmitted = !(v.size() >= 2 && (v[0] == 'n' || v[0] == 'N') && (v[1] == 'o' || v[1] == 'O') &&
                              (v.size() == 2 || v[2] == ' ' || v[2] == ';' || v[2] == '\t' || v[2] == '('));
        }
    }
    // Control characters would reach our own headers and comparisons.
    for (char* s : {from, subject}) {
        // Bytes below 0x20 and DEL are dropped in place, so the strings only get shorter.
        char* w = s;
        for (const char* q = s; *q; ++q)
            if (static_cast<unsigned char>(*q) >= 0x20 && *q != 0x7f)
                *w++ = *q;
        *w = 0;
    }
    // Parsed from the cleaned subject.
    commandCode = parseCommand(subject);
    return true;
}

bool Mail::retrieve(PopMsg& msg)
{
    char status[256];
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "RETR %d\r\n", msg.number);
    const int r = pop3Link.statusLine(cmd, "+OK", status, int(sizeof status));
    if (r != 0) {
        popFail(r == -1 ? kPopErrScan : kPopErrRetr);
        return false;
    }
    beginData(int64_t(msg.size) + 3);
    for (;;) {
        const int n = readLine();
        if (n == 0)
            return true;
        if (n < 0)
            return false;
    }
}

void Mail::popFail(int code)
{
    // popFailed_ keeps pop3End from clearing p3Err for this session.
    p3Err = code;
    popFailed_ = true;
}

bool Mail::pop3Session()
{
    if (!paramOn(pk::pop3))
        return false;
    popFailed_ = false;
    // Nothing to close when connecting failed. After a successful connect, pop3End always runs,
    // whatever step failed.
    if (!pop3Connect())
        return false;
    bool ok = false;
    if (pop3Login() && pop3Stat() && list()) {
        ok = pop3Messages();
        // The stage rises to 6 once the messages were worked through, even when one of them
        // failed.
        raisePopStage(6);
    }
    pop3End();
    return ok;
}

bool Mail::pop3Connect()
{
    forgetChangedServers();
    // The resolved address is kept between polls and looked up again only after it was cleared.
    if (!pop3Link.server.isSet()) {
        IpAddr a;
        const std::string name = paramText(pk::pop3_srv);
        if (name.empty() || !a.resolve(name.c_str())) {
            popFail(kPopErrDns);
            return false;
        }
        pop3Link.server = a;
        std::snprintf(pop3Link.host, sizeof pop3Link.host, "%s", name.c_str());
        raisePopStage(2);
    }
    pop3Link.dropPending();
    if (!pop3Link.open(int(paramInt(pk::pop3_port, 110)), nullptr)) {
        popFail(pop3Link.openError);
        // A connect failure is not passed to logFailureOnce; other open errors are. Clearing the
        // server makes the next poll resolve the name again.
        if (pop3Link.openError != kPopErrConnect)
            logFailureOnce(false, pop3Link.openError);
        pop3Link.server.clear();
        pop3Link.host[0] = 0;
        return false;
    }
    raisePopStage(3);
    return true;
}

bool Mail::pop3Login()
{
    char status[256];
    const int sec = int(paramInt(pk::pop3_sec));
    const std::string user = argument(paramText(pk::pop3_usr));
    const std::string pwd = paramText(pk::pop3_pwd);
    char cmd[512];
    // The greeting is read without sending a command.
    if (pop3Link.statusLine(nullptr, "+OK", status, int(sizeof status)) != 0) {
        popFail(kPopErrConnect);
        return false;
    }
    raisePopStage(4);
    if (sec == 1) {
        // The stamp runs from the last '<' before the last '>' to that '>', and must be at least 8
        // characters. Example: "+OK <1.2@h>" gives a stamp of 7 characters and is refused.
        const char* gt = std::strrchr(status, '>');
        const char* lt = nullptr;
        for (const char* q = status; gt && q < gt; ++q)
            if (*q == '<')
                lt = q;
        char digest[33];
        if (!lt || gt - lt + 1 < 8) {
            popFail(kPopErrStamp);
            return false;
        }
        const std::string stamp(lt, size_t(gt - lt + 1));
        if (!apopDigest(stamp.c_str(), pwd.c_str(), digest)) {
            popFail(kPopErrStamp);
            return false;
        }
        std::snprintf(cmd, sizeof cmd, "APOP %s %s\r\n", user.c_str(), digest);
        if (pop3Link.statusLine(cmd, "+OK", status, int(sizeof status)) != 0) {
            popFail(kPopErrApop);
            return false;
        }
    } else {
        std::snprintf(cmd, sizeof cmd, "USER %s\r\n", user.c_str());
        if (pop3Link.statusLine(cmd, "+OK", status, int(sizeof status)) != 0) {
            popFail(kPopErrUser);
            return false;
        }
        // The password goes through argument() here; for APOP it is hashed unchanged.
        std::snprintf(cmd, sizeof cmd, "PASS %s\r\n", argument(pwd).c_str());
        const int r = pop3Link.statusLine(cmd, "+OK", status, int(sizeof status));
        // The buffer that held the password is zeroed once the answer is read.
        std::memset(cmd, 0, sizeof cmd);
        if (r != 0) {
            popFail(kPopErrPass);
            return false;
        }
    }
    raisePopStage(5);
    return true;
}

bool Mail::pop3Stat()
{
    char status[256];
    if (pop3Link.statusLine("STAT\r\n", "+OK", status, int(sizeof status)) != 0) {
        popFail(kPopErrStat);
        return false;
    }
    // Skips "+OK"; readCount skips the blanks before each number.
    const char* p = status + 3;
    if (!readCount(&p, INT_MAX, &statCount) || !readCount(&p, INT_MAX, &statSize)) {
        popFail(kPopErrStatScan);
        return false;
    }
    return true;
}

bool Mail::pop3Messages()
{
    bool ok = true;
    char status[256];
    char cmd[64];
    while (!popQueue.empty() && commitRequest != 4) {
        PopMsg m = popQueue.front();
        // Taken off the queue before handling, so pop3End's clearQueue drops only the messages not
        // reached.
        popQueue.pop_front();
        if (readHeaders(m)) {
            if (!handleMail(m))
                ok = false;
        } else {
            ok = false;
        }
        ++p3Ctr;
        countDown = false;
        if (!dataEnded_) {
            // The answer was not read to its end: what comes next on
            // the link is not a status line.
            popFail(kPopErrScan);
            return false;
        }
        std::snprintf(cmd, sizeof cmd, "DELE %d\r\n", m.number);
        // A refused DELE (-2) leaves the link in step and the loop goes on; any other failure
        // stops it.
        const int r = pop3Link.statusLine(cmd, "+OK", status, int(sizeof status));
        if (r != 0) {
            popFail(kPopErrDele);
            ok = false;
            // A link that no longer answers cannot delete the rest.
            if (r != -2)
                break;
        }
    }
    return ok;
}

void Mail::pop3End()
{
    // The queue is emptied, pending input dropped and the link closed on every path through
    // pop3Session after a connect.
    clearQueue();
    countDown = false;
    pop3Link.dropPending();
    pop3Link.quit();
    // A session that ran without a failure of its own clears the one an
    // earlier session left on the page.
    if (!popFailed_) {
        p3Err = 0;
        failureOver(false);
    }
}
