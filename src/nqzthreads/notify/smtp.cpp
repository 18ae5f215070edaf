// Mail: the SMTP side of Mail::send, the statics and the state texts.
#include "mail.h"
#include "catalogue.h"
#include "cert.h"
#include "applog.h"
#include "encode.h"
#include "moni.h"
#include "notify.h"
#include "param_access.h"
#include "product.h"
#include "tcp.h"
#include "ticks.h"
#include "wallclock.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <ctime>
#include <string>

std::atomic<int> Mail::smtpHis{1};
std::atomic<int> Mail::smtpErr{0};
std::atomic<int> Mail::smtpCtr{0};
char Mail::smtpSSLInfo[140] = "";
std::atomic<int> Mail::p3His{1};
std::atomic<int> Mail::p3Err{0};
std::atomic<int> Mail::p3Ctr{0};
std::atomic<int> Mail::p3Spam{0};
char Mail::pop3SSLInfo[140] = "";
std::atomic<uint32_t> Mail::nextPop{0};

namespace {
std::mutex& sslInfoMutex()
{
    static std::mutex m;
    return m;
}
}  // namespace

void Mail::sslInfoCopy(bool smtp, char* out, int size)
{
    if (!out || size <= 0)
        return;
    std::lock_guard<std::mutex> lock(sslInfoMutex());
    std::snprintf(out, size_t(size), "%s", smtp ? smtpSSLInfo : pop3SSLInfo);
}

void Mail::setSslInfo(bool smtp, const char* text)
{
    std::lock_guard<std::mutex> lock(sslInfoMutex());
    std::snprintf(smtp ? smtpSSLInfo : pop3SSLInfo, sizeof smtpSSLInfo, "%s", text ? text : "");
}

const char* const Mail::kBoundary = "------------000706060801030302000901";

// Marks a text for the catalogue; it is translated where it is shown.
#define N_(text) text

namespace {

constexpr int kStateTexts = 32;
const char* const kStateIds[kStateTexts] = {
    N_("No error"),
    N_("Initialized"),
    N_("DNS done"),
    N_("TCP connect done"),
    N_("Server contacted"),
    N_("Login done"),
    N_("Working"),
    N_("TCP connection closed"),
    N_("APOP login failed"),
    N_("APOP build MD5 xsum failed"),
    N_("TCP connect failed"),
    N_("Send email DATA command failed"),
    N_("DEL command failed"),
    N_("DNS request failed"),
    N_("LIST command failed"),
    N_("Login failed"),
    N_("Memory fault"),
    N_("Send FROM failed"),
    N_("SMTP Authentication failed"),
    N_("Pop emails failed"),
    N_("Password failed"),
    N_("RCPT command failed"),
    N_("RETR command failed"),
    N_("Scan email failed"),
    N_("Send email failed"),
    N_("Get STAT failed"),
    N_("Scan STAT failed"),
    N_("USER command failed"),
    N_("Server certificate not trusted: import the CA certificate that issued it"),
    N_("Server certificate issued for another name than the configured server"),
    N_("Not sent: encryption needs a usable recipient certificate (S/MIME)"),
    N_("Not sent: signing needs a usable device certificate and key (S/MIME)"),
};

constexpr int kMaxListed = 16;      // recipients named in "To:"
constexpr int64_t kDnsQuiet = 3000;  // no DNS error within 30 s of the start
constexpr int64_t kConnectQuiet = 400;
constexpr size_t kSmimeLimit = 1 << 20;

// A configured or composed text as one header or command line: CR and LF
// become blanks, so no value can start a line of its own.
std::string oneLine(const char* text, size_t max = 4096)
{
    std::string s;
    for (size_t i = 0; text && text[i] && i < max; ++i)
        s += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
    return s;
}

// Base64 without line breaks (AUTH LOGIN lines).
std::string base64Line(const std::string& in)
{
    std::string out;
    char piece[80];
    for (size_t i = 0; i < in.size(); i += 57) {
        const int n = int(std::min<size_t>(57, in.size() - i));
        base64Encode(reinterpret_cast<const unsigned char*>(in.data() + i), n, piece, int(sizeof piece), 0);
        out += piece;
    }
    return out;
}

// The sender's two halves.
void senderParts(std::string* local, std::string* domain)
{
    std::string sender;
    for (const ScalarKey* key : {&pk::smtp_sender, &pk::pop3_usr, &pk::smtp_usr, &pk::sys_name}) {
        sender = paramText(*key);
        if (!sender.empty())
            break;
    }
    if (sender.empty())
        sender = "anonymous";
    const size_t at = sender.find('@');
    if (at != std::string::npos) {
        *local = sender.substr(0, at);
        *domain = sender.substr(at + 1);
    } else {
        *local = sender;
        *domain = paramText(pk::smtp_srv);
        if (domain->empty())
            *domain = paramText(pk::pop3_srv);
    }
    if (domain->empty()) {
        IpAddr a = paramAddr(pk::ip_addr);
        *domain = a.family == AF_INET ? a.text() : "0.0.0.0";
    }
    *local = oneLine(local->c_str(), 128);
    *domain = oneLine(domain->c_str(), 128);
}

}  // namespace

Mail::Mail()
{
    pop3Link.isSmtp = false;
    smtpLink.isSmtp = true;
    settingsSeen_ = mailSettingsCommits.load();
}

const char* Mail::stateText(int code)
{
    if (code < 0 || code >= kStateTexts)
        return getmuText("unknown");
    return getmuText(kStateIds[code]);
}

bool Mail::smimeMail()
{
    return paramOn(pk::smtp_sign) || paramOn(pk::smtp_encrypt);
}

namespace {
// The failure each link logged last (0: none since its last success).
std::atomic<int> g_loggedFailure[2] = {{0}, {0}};
}  // namespace

void Mail::logFailureOnce(bool smtp, int code)
{
    if (code <= 0 || code >= kStateTexts || g_loggedFailure[smtp ? 0 : 1].exchange(code) == code)
        return;
    LOGF_ERROR("notify", kLogConsole | kLogMoni | MONI_ERR, "E-mail (%s): %s.", smtp ? "SMTP" : "POP3",
               kStateIds[code]);
}

void Mail::failureOver(bool smtp)
{
    g_loggedFailure[smtp ? 0 : 1] = 0;
}

void Mail::smtpFail(int code)
{
    if (!smtpFailed_)
        smtpErr = code;
    smtpFailed_ = true;
}

void Mail::raiseSmtpStage(int s)
{
    if (smtpHis < s)
        smtpHis = s;
}

void Mail::shutdown()
{
    clearQueue();
    if (smtpHis < 7)
        smtpHis = 7;
    if (p3His < 7)
        p3His = 7;
}

void Mail::forgetChangedServers()
{
    const unsigned now = mailSettingsCommits.load();
    if (now == settingsSeen_)
        return;
    settingsSeen_ = now;
    for (MailLink* link : {&smtpLink, &pop3Link}) {
        link->server.clear();
        link->host[0] = 0;
    }
}

bool Mail::smtpLogin()
{
    forgetChangedServers();
    if (!smtpLink.server.isSet()) {
        IpAddr a;
        std::string name = paramText(pk::smtp_srv);
        bool found = !name.empty() && a.resolve(name.c_str());
        if (!found) {
            name = paramText(pk::pop3_srv);
            found = !name.empty() && a.resolve(name.c_str());
        }
        if (!found) {
            if (getTicks() > kDnsQuiet)
                smtpFail(kMailErrDns);
            return false;
        }
        smtpLink.server = a;
        std::snprintf(smtpLink.host, sizeof smtpLink.host, "%s", name.c_str());
        raiseSmtpStage(2);
    }
    smtpSecure_ = false;
    if (!smtpLink.open(int(paramInt(pk::smtp_port, 25)), commandLine)) {
        // A refused certificate is no start-up transient: it is said at once.
        if (smtpLink.openError != kMailErrConnect) {
            smtpFail(smtpLink.openError);
            logFailureOnce(true, smtpLink.openError);
        } else if (getTicks() > kConnectQuiet) {
            smtpFail(kMailErrConnect);
        }
        smtpLink.server.clear();
        smtpLink.host[0] = 0;
        return false;
    }
    smtpSecure_ = smtpLink.conn->ssl != nullptr;
    raiseSmtpStage(3);

    if (!paramOn(pk::smtp_auth))
        return true;
    std::string pwd = paramText(pk::smtp_pwd);
    if (pwd.empty())
        pwd = paramText(pk::pop3_pwd);
    std::string user = paramText(pk::smtp_usr);
    if (user.empty())
        user = paramText(pk::pop3_usr);
    if (pwd.empty() || user.empty())
        return true;
    return smtpAuthLogin(user, pwd) >= 0;
}

int Mail::smtpAuthLogin(const std::string& user, const std::string& pwd)
{
    // The mechanism in capitals: servers compare SASL names exactly. The
    // first "334" asks for the user name and the second for the password,
    // whatever their text says (RFC 4954); a server that asks for more is
    // answered with "*", which cancels the exchange. A reply that does not
    // come leaves the link out of step: the mail ends there.
    const std::string lines[2] = {base64Line(user) + "\r\n", base64Line(pwd) + "\r\n"};
    int r = smtpLink.command("AUTH LOGIN\r\n", nullptr);
    for (int i = 0; i < 2 && r == 334; ++i)
        r = smtpLink.command(lines[i].c_str(), nullptr);
    if (r == 334)
        r = smtpLink.command("*\r\n", nullptr) < 0 ? -1 : 0;
    if (r == 235)
        return 1;
    smtpFail(kMailErrAuth);  // the mail is still tried; the server decides
    return r < 0 ? -1 : 0;
}

bool Mail::smtpEnvelope(const char* const* recipients, const char* subject)
{
    std::string local, domain;
    senderParts(&local, &domain);
    char line[512];
    std::snprintf(line, sizeof line, "MAIL FROM: <%s@%s>\r\n", local.c_str(), domain.c_str());
    if (smtpLink.command(line, nullptr) != 250) {
        smtpFail(kMailErrFrom);
        return false;
    }
    for (int i = 0; recipients && recipients[i]; ++i) {
        std::snprintf(line, sizeof line, "RCPT TO:<%s>\r\n", oneLine(recipients[i], 256).c_str());
        if (smtpLink.command(line, nullptr) != 250) {
            smtpFail(kMailErrRcpt);
            return false;
        }
    }
    if (smtpLink.command("DATA\r\n", nullptr) != 354) {
        smtpFail(kMailErrData);
        return false;
    }

    std::string head = "To:";
    for (int i = 0; recipients && recipients[i] && i < kMaxListed; ++i) {
        if (i > 0)
            head += ",\r\n ";
        head += oneLine(recipients[i], 256);
    }
    head += "\r\n";
    head += "From: " + local + " <" + local + "@" + domain + ">\r\n";
    head += "Subject: " + oneLine(subject) + "\r\n";
    struct tm t;
    char date[64] = "";
    if (wallLocalNow(&t))
        std::strftime(date, sizeof date, "Date: %a, %d %b %Y %X %z (%Z)\r\n", &t);
    head += date;
    return smtpLink.send(head.data(), int(head.size()));
}

bool Mail::smtpEndData()
{
    if (smtpLink.command("\r\n\r\n.\r\n", nullptr) != 250) {
        smtpFail(kMailErrSend);
        return false;
    }
    ++smtpCtr;
    raiseSmtpStage(6);
    return true;
}

bool Mail::smtpQuit()
{
    return smtpLink.quit();
}

bool Mail::sendPlainEntity(SmtpDataWriter& w, const ioBuffer& body, const char* attachName,
                           const ioBuffer* attachment)
{
    w.put("MIME-Version: 1.0\r\n");
    const std::string name = attachName ? oneLine(attachName, 128) : "";
    if (attachName) {
        w.put("Content-Type: multipart/mixed;\r\n boundary=\"");
        w.put(kBoundary);
        w.put("\"\r\n\r\nThis is a multi-part message in MIME format.\r\n--");
        w.put(kBoundary);
        w.put("\r\n");
    }
    w.put("Content-Type: text/plain;\r\n charset=utf-8\r\n\r\n");
    const bool bodyIsAttachment = attachName && !attachment;
    if (!bodyIsAttachment && body.data)
        w.put(body.data, body.length);
    if (attachName) {
        // The boundary must start a line of its own.
        if (!w.atLineStart())
            w.put("\r\n");
        w.put("--");
        w.put(kBoundary);
        w.put("\r\nContent-Type: text/plain;\r\n name=");
        w.put(name.c_str());
        w.put("\r\n charset=utf-8\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: inline;\r\n"
              " filename=\"");
        w.put(name.c_str());
        w.put("\"\r\n\r\n");
        const ioBuffer& src = bodyIsAttachment ? body : *attachment;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(src.data);
        char piece[80];
        // 57 bytes give one line of 76 characters.
        for (int i = 0; p && i < src.length && w.ok(); i += 57) {
            const int n = src.length - i < 57 ? src.length - i : 57;
            const int len = base64Encode(p + i, n, piece, int(sizeof piece), 0);
            w.put(piece, len);
            w.put("\r\n");
        }
        w.put("\r\n--");
        w.put(kBoundary);
        w.put("--\r\n");
    }
    return w.ok();
}

bool Mail::smimeEntity(const ioBuffer& body, ioBuffer& out)
{
    // The encoder tells the size of its whole result; a buffer too small
    // for it is made larger and the body encoded again.
    size_t guess = size_t(body.length) + size_t(body.length) / 2 + 8192;
    if (guess > kSmimeLimit)
        guess = kSmimeLimit;
    if (!out.reserve(int(guess))) {
        smtpFail(kMailErrMemory);
        return false;
    }
    size_t whole = 0;
    bool ok = smimeEncode(body.data ? body.data : "", size_t(body.length), out, &whole);
    if (ok && whole > size_t(out.length)) {
        if (!out.reserve(int(whole))) {
            smtpFail(kMailErrMemory);
            return false;
        }
        ok = smimeEncode(body.data ? body.data : "", size_t(body.length), out, &whole) &&
             whole == size_t(out.length);
    }
    if (!ok) {
        // Nothing goes out in the clear: the mail is not sent at all.
        const int code = paramOn(pk::smtp_encrypt) ? kMailErrSmimeRecipient : kMailErrSmimeSigner;
        smtpFail(code);
        logFailureOnce(true, code);
    }
    return ok;
}

bool Mail::send(const char* const* recipients, const ioBuffer& subject, const ioBuffer& body,
                const char* attachName, const ioBuffer* attachment)
{
    const std::string subjectText =
        subject.data ? std::string(subject.data, strnlen(subject.data, size_t(subject.length > 0 ? subject.length
                                                                                                : subject.capacity)))
                     : std::string();
    // The page shows the first failure of the last mail: a refused login
    // stays the reason when the server then refuses the sender too, and a
    // mail that went through without one clears an older failure.
    smtpFailed_ = false;
    // Signed, encrypted or both: the entity is made before the server is
    // contacted, so a mail that cannot be made so never leaves in clear.
    const bool smime = smimeMail();
    ioBuffer entity;
    if (smime && !smimeEntity(body, entity)) {
        entity.release();
        return false;
    }
    bool ok = smtpLogin() && smtpEnvelope(recipients, subjectText.c_str());
    if (ok) {
        SmtpDataWriter w(smtpLink);
        ok = smime ? w.put(entity.data, entity.length) : sendPlainEntity(w, body, attachName, attachment);
        ok = w.flush() && ok;
        if (!ok)
            smtpFail(kMailErrSend);
        ok = ok && smtpEndData();
    }
    entity.release();
    smtpQuit();
    if (ok && !smtpFailed_) {
        smtpErr = kMailErrNone;
        failureOver(true);
    }
    return ok;
}
