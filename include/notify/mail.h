// Library: notify.
// The mail client: one connection record per mail server (MailLink) and the
// SMTP side of Mail, the first base of the notification task. Every mail of
// the appliance goes out through Mail::send.
//
// Threads: a Mail and its links belong to the notification task's thread;
// the statics (stages, errors, counters, next poll) are atomics the pages
// read from their own threads; the cipher texts are written and copied out
// under a lock of their own (sslInfoCopy).
#pragma once
#include "ip_addr.h"
#include "iobuffer.h"
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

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
    MailLink() = default;
    // Closes and frees a connection still open: a task ended by a message
    // in the middle of an exchange leaves its link here.
    ~MailLink();
    MailLink(const MailLink&) = delete;
    MailLink& operator=(const MailLink&) = delete;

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

    // POP3: bytes received and not yet taken. A status line is taken
    // alone, so what a server sent behind it in the same segment (the
    // first lines of TOP, RETR or LIST) stays here for the line reader.
    // fill reads once into the empty buffer: the byte count, or <= 0 when
    // the read failed or timed out. dropPending forgets what is left.
    int fill(int64_t ticks);
    void dropPending() { rxStart = rxEnd = 0; }
    int pending() const { return rxEnd - rxStart; }
    // Sends cmd (when given) and reads one status line into out (at most
    // size - 1 characters kept, the rest of a longer line read and
    // dropped): 0 when it begins with expect, -2 when not, -1 when no whole
    // line came within prefixTicks, -3 when sending failed.
    int statusLine(const char* cmd, const char* expect, char* out, int size);

    static constexpr int kRxSize = 4096;
    char rx[kRxSize];
    int rxStart = 0;
    int rxEnd = 0;

    // Why the last open failed: kMailErrCertUntrusted or kMailErrCertName
    // when the server's certificate was refused, else kMailErrConnect.
    int openError = 0;

    TcpConnection* conn = nullptr;
    bool isSmtp = false;
    IpAddr server;
    // The configured name that gave server: TLS checks the certificate
    // against it.
    char host[129] = "";
};

// One entry of the POP3 "LIST" answer.
struct PopMsg {
    int number = 0;
    int size = 0;  // bytes as the server announced them, clamped
};

// MIME content types and transfer encodings of a command mail.
enum : int {
    kMimeNone = 25,
    kMimeText = 26,
    kMimeApplication = 27,
    kMimeMultipart = 28,
    kMimeImage = 29,
    kEnc7bit = 31,
    kEnc8bit = 32,
    kEncBase64 = 33,
    kEncQuotedPrintable = 34,
};

// Command codes of a command mail's subject.
enum : int {
    kCmdUnknown = 0,
    kCmdGetStatus = 6,
    kCmdGetServicePage = 7,
    kCmdPrint = 8,
    kCmdPrintAttachment = 9,
    kCmdGetHidden = 10,
    kCmdGetParameters = 11,
    kCmdGetFileList = 12,
    kCmdGetJobHistory = 13,
    kCmdGetPageCounter = 14,
    kCmdSetParameters = 15,
    kCmdUpdateDsv = 16,
    kCmdReply = 17,
    kCmdErase = 18,
    kCmdCleanMailQueue = 19,
};

// fetchBody failures.
enum : int {
    kFetchMultipart = -4,  // the message could not be read
    kFetchNoFile = -3,     // no temporary file for the data
    kFetchRefused = -2,    // wrong TAN or restricted access
    kFetchCorrupt = -1,    // the attachment is incomplete or unusable
};

class Mail {
public:
    Mail();
    virtual ~Mail() = default;
    Mail(const Mail&) = delete;
    Mail& operator=(const Mail&) = delete;

    // The command-mail handler: called for every message whose headers
    // were read; the base handles nothing.
    virtual bool handleMail(PopMsg& msg)
    {
        (void)msg;
        return false;
    }

    // Delivers one mail: recipients (null-terminated, at most 16 listed in
    // "To:"), an expanded subject, the body (CR LF lines), optionally an
    // attachment name and its bytes (name without buffer: the body becomes
    // the attachment). True when the server accepted it.
    bool send(const char* const* recipients, const ioBuffer& subject, const ioBuffer& body,
              const char* attachName = nullptr, const ioBuffer* attachment = nullptr);
    // The steps of send. smtpLogin is false when no link could be had or
    // the AUTH LOGIN exchange left it out of step.
    bool smtpLogin();
    // AUTH LOGIN: 1 when the server took the account, 0 when it refused it
    // (error 18 recorded, the link still in step), -1 when a reply did not
    // come.
    int smtpAuthLogin(const std::string& user, const std::string& pwd);
    bool smtpEnvelope(const char* const* recipients, const char* subject);
    bool smtpEndData();
    bool smtpQuit();

    // One session with the POP3 server: reads and answers the command
    // mails, deletes every message looked at. Returns at once (false) when
    // POP3 is off; true when every step and every message succeeded.
    bool pop3Session();

    // ---- the POP3 steps and the message reader (pop3 and mime files) ----
    // The lowercase hex MD5 of stamp followed by password into out (33).
    static bool apopDigest(const char* stamp, const char* password, char out[33]);
    // "LIST" into the queue; false with p3Err set.
    bool list();
    // One "LIST" line: number and size; false when it does not read so.
    static bool parseList(const char* text, PopMsg* out);
    void clearQueue();
    // "TOP n 0" and the header block: from, subject, type, encoding,
    // boundary, commandCode. False when the headers could not be read.
    bool readHeaders(PopMsg& msg);
    // "RETR n" up to the empty line that ends the headers: true when the
    // body follows.
    bool retrieve(PopMsg& msg);
    // One line of the message into line (without CR LF, a terminator
    // behind it; at most 255 characters, a longer line continues in the
    // next call). A line beginning ".." loses one dot. Returns the length,
    // kLineEnd for the line "." that ends the data, -1 when a read failed
    // or the message's byte budget ran out. qp: quoted-printable decoded.
    int readLine(bool qp = false);
    static constexpr int kLineEnd = -2;
    // Hands the line just read back: the next readLine returns it again.
    void unreadLine() { pushedBack_ = true; }
    // Reads and drops the rest of the message (up to the line ".").
    void skipToEnd();
    // Next part of the multipart message: true at a part's delimiter.
    bool nextPart();
    // The header lines of a part up to its empty line: type, encoding and
    // nested boundaries. False when the data ended first.
    bool readPartHeaders();
    // Decodes n base64 characters into out (room for n bytes); pending
    // sextets carry over to the next call. At a "-" the pending sextets
    // are flushed and *end is set. The bytes written; -1 when a flush
    // found a single sextet (a cut-short attachment).
    int decodeBase64(const char* in, int n, unsigned char* out, bool* end);
    void resetBase64() { b64Count_ = 0; }
    void parseContentType(const char* value);
    void parseTransferEncoding(const char* value);
    // Looks for "boundary=" in text, then in the continuation lines that
    // follow; pushes a usable one. False when none was found.
    bool parseBoundary(const char* text);
    // 1 when text is the delimiter of the current boundary, 2 for its
    // closing delimiter, 0 otherwise.
    int matchBoundary(const char* text) const;
    // The subject grammar.
    static const char* skipBlanks(const char* p);
    // Code of the keyword at p (25 when none) and p moved behind it.
    static int nextKeyword(const char** p);
    static bool keywordMatches(const char* p, const char* keyword, int length);
    static int parseCommand(const char* subject);
    // "set parameters": the lines after a matching TAN line are applied.
    // Nothing is applied while web logins are on (`sessKeys`), nor without
    // the valid TAN: setRefused then says why (kSetRefused*), else 0.
    bool setParameters(const char* const* allowedPrefixes, const char* tan);
    static constexpr int kSetRefusedLogins = 1;
    static constexpr int kSetRefusedTan = 2;
    int setRefused = 0;
    // "update": the decoded attachment in a temporary file (rewound), or
    // kFetch* (the message read to its end in every case).
    int fetchBody(const char* tan);
    // Mails body to the command mail's sender with "Re: " and its subject;
    // false when not sent.
    bool reply(const ioBuffer& body, const char* attachName);

    // State of the message being read.
    std::deque<PopMsg> popQueue;
    int statCount = 0;
    int statSize = 0;
    int contentType = kMimeNone;
    int transferEncoding = kMimeNone;
    int64_t bytesLeft = 0;
    bool countDown = false;  // reads are counted against bytesLeft
    int commandCode = kCmdUnknown;
    char boundaries[3][128] = {};
    int boundaryLen[3] = {};
    int level = -1;
    char line[256] = "";
    int lineLength = 0;
    char from[128] = "";
    char subject[128] = "";
    bool autoSubmitted = false;
    // Where replies to the current message go: the configured recipient
    // that sent it, else empty (no reply).
    char replyTo[129] = "";
    // True once the current answer was read up to its line ".".
    bool dataComplete() const { return dataEnded_; }

    // Read limit of the message lines in ticks (60 s). Tests shorten it.
    static int64_t lineTicks;
    // The largest size a "LIST" line may announce (bytes); larger ones are
    // clamped to it.
    static constexpr int kMaxAnnounced = 0x40000000;

    // Translated text of a stage or error code; "unknown" for others.
    static const char* stateText(int code);
    // Both stages to 7 where they are lower.
    void shutdown();
    // Raises the SMTP stage to s (stages only rise).
    static void raiseSmtpStage(int s);
    // Records an SMTP error of the mail being sent: the first one of that
    // mail stays in smtpErr.
    void smtpFail(int code);
    // Records a POP3 error of the session being run (the last one stays).
    void popFail(int code);
    // Logs a failure the user must act on (a refused server certificate, a
    // mail not sent for want of an S/MIME certificate) in the monitoring
    // log, once while it lasts: again only after a mail of that link went
    // through or another such failure came.
    static void logFailureOnce(bool smtp, int code);
    static void failureOver(bool smtp);

    // True when mails go out as S/MIME (signed, encrypted or both): they
    // then carry no attachment.
    static bool smimeMail();

    // Appends the common head of every notification and reply mail.
    static void statusHeader(ioBuffer& body, const char* eventText);

    // The fixed MIME boundary (its delimiter lines carry "--" in front).
    static const char* const kBoundary;

    static std::atomic<int> smtpHis;
    static std::atomic<int> smtpErr;
    static std::atomic<int> smtpCtr;
    static char smtpSSLInfo[140];
    static std::atomic<int> p3His;
    static std::atomic<int> p3Err;
    static std::atomic<int> p3Ctr;
    static std::atomic<int> p3Spam;
    static char pop3SSLInfo[140];
    static std::atomic<uint32_t> nextPop;
    // The cipher text of the last SMTP (smtp set) or POP3 link, copied
    // under the texts' lock into out (size bytes, terminated); a link
    // writes it with setSslInfo.
    static void sslInfoCopy(bool smtp, char* out, int size);
    static void setSslInfo(bool smtp, const char* text);

    // Set when the last SMTP link ran inside TLS (decides whether the
    // parameter file may travel).
    bool smtpLinkSecure() const { return smtpSecure_; }

protected:
    MailLink pop3Link;
    char commandLine[256] = "";
    MailLink smtpLink;
    uint32_t commitRequest = 0;

private:
    // The steps of pop3Session, each false with its error recorded: the
    // server's address and the link; the greeting and the login (APOP or
    // USER and PASS); "STAT"; every listed message read, answered and
    // deleted (false when one failed); the queue dropped and "QUIT".
    bool pop3Connect();
    bool pop3Login();
    bool pop3Stat();
    bool pop3Messages();
    void pop3End();
    // Starts reading the data of a multi-line answer.
    void beginData(int64_t budget);
    bool pushedBack_ = false;
    int lastResult_ = 0;
    bool dataEnded_ = false;   // the line "." was read
    bool dataFailed_ = false;  // a read failed: the link is out of step
    bool lineStart_ = true;  // the next bytes begin a line of the data
    unsigned char b64_[4] = {};
    int b64Count_ = 0;

    bool sendPlainEntity(SmtpDataWriter& w, const ioBuffer& body, const char* attachName,
                         const ioBuffer* attachment);
    // The S/MIME entity of body into out; false (error recorded) when the
    // encoder could not make it.
    bool smimeEntity(const ioBuffer& body, ioBuffer& out);
    // Forgets both resolved server addresses when a mail setting was
    // committed since the last look (mailSettingsCommits).
    void forgetChangedServers();
    unsigned settingsSeen_ = 0;
    bool smtpSecure_ = false;
    bool smtpFailed_ = false;  // the mail being sent has recorded an error
    bool popFailed_ = false;   // the POP3 session has recorded an error
};

// The SMTP error codes this side sets.
enum : int {
    kMailErrNone = 0,
    kMailErrConnect = 10,
    kMailErrData = 11,
    kMailErrDns = 13,
    kMailErrMemory = 16,
    kMailErrFrom = 17,
    kMailErrAuth = 18,
    kMailErrRcpt = 21,
    kMailErrSend = 24,
    kMailErrCertUntrusted = 28,  // both links: no CA of the store issued it
    kMailErrCertName = 29,       // both links: it names another server
    kMailErrSmimeRecipient = 30,
    kMailErrSmimeSigner = 31,
};
