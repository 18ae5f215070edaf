// Library: notify.
// The mail client: one connection record per mail server (MailLink) and the
// SMTP side of Mail, the first base of the notification task. Every mail of
// the appliance goes out through Mail::send.
//
// Threads: a Mail and its links belong to the notification task's thread;
// the statics (stages, errors, counters, cipher texts) are plain words that
// the pages read without a lock.
#pragma once
#include "ip_addr.h"
#include "iobuffer.h"
#include <cstdint>

class TcpConnection;

// The byte-wise reader of SMTP replies: fed with what each read gave, it
// yields the three-digit code of the reply's last line. Lines that do not
// begin with three digits are skipped; "ddd-" marks a continuation line.
class SmtpReplyReader {
public:
    // Feeds n bytes: the code (0..999) once the reply's final line has
    // shown its code, else -1 (more bytes needed). The bytes after the
    // code are not looked at.
    int feed(const char* data, int n);

private:
    enum State { InCode, AfterCr, LineStart, SkipLine };
    State state_ = InCode;
    int digits_ = 0;
    int value_ = 0;
};

// Writes the message of the DATA phase: every bare CR or LF becomes CR LF
// and a "." at the start of a line is doubled, so no text inside the
// message can end the data. Collects the output in chunks and sends them on
// the link; the first failed send makes every later put fail.
class MailLink;
class SmtpDataWriter {
public:
    explicit SmtpDataWriter(MailLink& link) : link_(link) {}
    bool put(const char* data, int n);
    bool put(const char* text);
    // Sends what is collected; the result of the whole data so far.
    bool flush();
    bool ok() const { return ok_; }
    // True when the output so far ends a line (or is empty).
    bool atLineStart() const { return lineStart_; }

private:
    MailLink& link_;
    char out_[4096];
    int used_ = 0;
    bool lineStart_ = true;
    bool afterCr_ = false;
    bool ok_ = true;
};

// One mail server connection.
class MailLink {
public:
    // Read limits in ticks: a numeric reply, a reply checked by its prefix,
    // the connection attempt, and the drain after EHLO. Tests shorten them.
    static int64_t replyTicks;    // 3000
    static int64_t prefixTicks;   // 6000
    static int64_t connectTicks;  // 3000
    static int64_t drainTicks;    // 50

    // Connects to server on port (TLS at once or after STARTTLS as the
    // settings say); on the SMTP link reads the greeting and, with a command
    // buffer (256 bytes), says EHLO. True with conn set; false with conn null.
    bool open(int port, char* commandBuffer);
    // True when a connection exists and all bytes went.
    bool send(const char* text, int length);
    // One read into buf (emptied first); true when it gave zero or more bytes.
    bool receive(ioBuffer& buf, int64_t ticks);
    // Reads one SMTP reply: its code, -1 when a read fails.
    int readReply(ioBuffer& buf, int64_t ticks);
    // Sends cmd (when given; -3 when that fails). With expect: one read,
    // 0 when the reply begins with expect, -2 when not, -1 when the read
    // failed. Without: readReply's result. The reply lands in out if given.
    int command(const char* cmd, const char* expect, ioBuffer* out = nullptr);
    // Says QUIT (result ignored), closes and frees the connection; false
    // without one.
    bool quit();

    TcpConnection* conn = nullptr;
    bool isSmtp = false;
    IpAddr server;
    // The configured name that gave server: TLS checks the certificate
    // against it.
    char host[129] = "";
};

class Mail {
public:
    Mail();
    virtual ~Mail() = default;
    Mail(const Mail&) = delete;
    Mail& operator=(const Mail&) = delete;

    // The command-mail handler of the notification task.
    virtual void handleMail() {}

    // Delivers one mail: recipients (null-terminated, at most 16 listed in
    // "To:"), an expanded subject, the body (CR LF lines), optionally an
    // attachment name and its bytes (name without buffer: the body becomes
    // the attachment). True when the server accepted it.
    bool send(const char* const* recipients, const ioBuffer& subject, const ioBuffer& body,
              const char* attachName = nullptr, const ioBuffer* attachment = nullptr);
    // The steps of send.
    bool smtpLogin();
    bool smtpEnvelope(const char* const* recipients, const char* subject);
    bool smtpEndData();
    bool smtpQuit();

    // One session with the POP3 server: reads and answers the command
    // mails. Returns at once (false) when POP3 is off.
    bool pop3Session();

    // Translated text of a stage or error code; "unknown" for others.
    static const char* stateText(int code);
    // Both stages to 7 where they are lower.
    void shutdown();
    // Raises the SMTP stage to s (stages only rise).
    static void raiseSmtpStage(int s);

    // Appends the common head of every notification and reply mail.
    static void statusHeader(ioBuffer& body, const char* eventText);

    // The fixed MIME boundary (its delimiter lines carry "--" in front).
    static const char* const kBoundary;

    static int smtpHis;
    static int smtpErr;
    static int smtpCtr;
    static char smtpSSLInfo[140];
    static int p3His;
    static int p3Err;
    static int p3Ctr;
    static int p3Spam;
    static char pop3SSLInfo[140];
    static uint32_t nextPop;

    // Set when the last SMTP link ran inside TLS (decides whether the
    // parameter file may travel).
    bool smtpLinkSecure() const { return smtpSecure_; }

protected:
    MailLink pop3Link;
    char commandLine[256] = "";
    MailLink smtpLink;
    uint32_t commitRequest = 0;

private:
    bool sendPlainEntity(SmtpDataWriter& w, const ioBuffer& body, const char* attachName,
                         const ioBuffer* attachment);
    bool sendSignedEntity(SmtpDataWriter& w, const ioBuffer& body);
    bool smtpSecure_ = false;
};

// The SMTP error codes this side sets.
enum : int {
    kMailErrConnect = 10,
    kMailErrData = 11,
    kMailErrDns = 13,
    kMailErrMemory = 16,
    kMailErrFrom = 17,
    kMailErrAuth = 18,
    kMailErrRcpt = 21,
    kMailErrSend = 24,
};
