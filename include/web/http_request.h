// Library: web.
//
// One web connection: a task that reads a request through an 18-state
// machine, hands it to the page logic (page_logic.h) and sends a file, a
// pipe's output or an expanded template through its 8192-byte output
// buffer. A keep-alive connection goes on in a successor task "HTTP_2" on
// the same socket, the same thread, message pipe and epoll set
// (Task::successor()).
//
// Only the connection's own thread touches its fields. The statistics are
// process-wide atomics.
#pragma once
#include "task.h"
#include "param_refusal.h"
#include <sys/stat.h>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class PageLogic;
class TcpConnection;

// Keep-alive: the seconds announced (and waited for the next request) and
// the further requests one connection may carry.
extern const int ka_timeout;
extern const int ka_max;

// Limits of a connection, in ticks (1/100 s) and bytes.
// A browser sends its head at once: a connection that has sent no whole
// head this long after its start (after TLS) holds a slot for nothing.
constexpr int64_t kHeadTicks = 500;         // start (after TLS) to the head's end
constexpr int64_t kBodyTicks = 3000;        // longest pause within a body
constexpr int64_t kWriteTicks = 1000;       // longest wait for room to write
constexpr int64_t kDrainTicks = 200;        // unread POST input before closing
constexpr int kDrainBytes = 64 * 1024;
constexpr int kMaxUpload = 10240000;        // larger uploads are read, not stored
constexpr int kInputSize = 8192;
constexpr int kOutputSize = 8192;
constexpr int kUriMax = 2048;

class PageVarIndex;
class HttpRequest : public Task {
public:
    enum State {
        READ_HEADER = 0,
        ONE_CR,
        ONE_LF,
        TWO_CR,
        NO_MP,
        SKIP_MP,
        BODY_READ,
        BODY_WRITE,
        ZIPCO_READ,
        FILE_READ,
        PIPE_READ,
        PIPE_READRAW,
        FILE_WRITE,
        FILE_DONE,
        BUFFER_READ,
        BUFFER_WRITE,
        DONE,
        DEAD,
    };
    enum Method { GET = 1, HEAD = 2, POST = 4 };
    enum Mode { MODE_NONE = 0, MODE_CLOSE = 1, MODE_KEEPALIVE = 2 };

    // A new connection (task "HTTP_1"); tls: the handshake runs first in
    // the task. The request owns the connection from here on.
    HttpRequest(TcpConnection* connection, bool tls, PageLogic* logic);
    ~HttpRequest() override;

    void run() override;
    // The keep-alive successor for the connection's next request, or null
    // (the destructor then closes the connection).
    Task* successor() override;
    // Ends the thread; a connection ended this way has no successor.
    void finish() override;
    // "HTTP": a connection's thread waits a while for the next connection
    // (run() gives each connection no language again); null for one that
    // reads a POST's unread body at its end (drainsAtEnd()).
    const char* parkKind() const override;
    // PM_HUP is consumed (a connection has nothing to reload).
    unsigned msgHdlr(PipeMsg* msg) override;
    // One step of the machine; false ends the connection.
    bool step();

    // Output (response.cpp).
    int append(const char* text, int length = -1);
    // The results of flush and flushPage besides a count: the connection is
    // dead (state DEAD), nothing more goes out.
    enum FlushResult : int { FLUSH_OK = 0, FLUSH_DEAD = -2 };
    // Sends the output buffer: FLUSH_OK, or FLUSH_DEAD.
    int flush();
    // Sends one piece (16 KiB at most) of the page buffer: the bytes still
    // to send, or FLUSH_DEAD.
    int flushPage();
    int hdrCommon();
    int hdrConnection();
    int hdrContentLength(long value);
    int hdrLastModified();
    int hdrContentType();
    int hdrCacheControl();
    int hdrFrameOptions();
    int hdrPragma();
    // A 200 head (and text as the body when given). Only a regular file's
    // answer (respond() with a file) carries its Last-Modified; every other
    // answer is made for this request and carries "Cache-Control: no-cache"
    // and "Pragma: No-cache" instead, so that a polling script never sees a
    // browser's cached copy.
    void send200(const char* text = nullptr);
    bool sendPage();
    void send302(const char* location, const char* extraLine = nullptr);
    void send400();
    void send403();
    void send404();
    void send411();
    void send413();
    void send500();
    void send501();

    // Routing through the page logic.
    bool dispatch();
    bool serve();
    // What the page logic answers with: 0 or below 500; otherwise
    // descriptor × 256 + state (FILE_READ, PIPE_READ, PIPE_READRAW,
    // BUFFER_READ, DONE). Sets the state; returns true. fileStat: the
    // stat of result's descriptor when the caller took it already.
    bool respond(int result, const struct stat* fileStat = nullptr);

    // Page variables (pagevars.cpp): entries name NUL value NUL appended
    // to the variable buffer; the first entry of a name is the one a page
    // shows. setVar: length 0 takes the value's C-string length; a
    // negative length or a missing name or value does nothing; returns 0.
    int setVar(const char* name, const char* value, int length = 0, int newline = 0);
    // The value of the first entry named name, null when there is none.
    const char* varText(const char* name) const;
    // setVar of name + decimal index (the name at most 63 characters).
    int setVarN(const char* name, int index, const char* value);
    // The value formatted (at most 255 characters); name as setVarN.
    int setVarNf(const char* name, int index, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // The value formatted (at most 255 characters).
    int setVarf(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // "Now": the local time as "YYYY-MM-DD hh:mm:ss".
    int setNowVar();
    // The integer value of the variable name + "#"; -1 when there is none.
    int varCount(const char* name);
    // The text of a template value name (template_file.h lists the names):
    // built-in names, page variables (with an element index >= 0 the first
    // entry name + number with that number), parameters, identity and
    // certificate texts. Written as stored: the caller escapes those for
    // which *outside (optional) comes back true. Returns its
    // length, -1 for a name not found; terminated when it fits. index
    // (optional): the page variables are looked up through it, built
    // again first when the variable buffer has changed since.
    int varValue(const char* name, int elementIndex, char* buffer, int size, bool* outside = nullptr,
                 PageVarIndex* index = nullptr);
    // The automatic refresh element for refreshPath and refreshDelay
    // (buffer of 128 bytes or more, else empty); a negative delay switches
    // to HTTPS on port 443 and is stored back positive. Its length.
    int metaRefresh(char* buffer, int size);
    // Forgets every page variable of the request.
    void clearVars();

    // Page routing (dispatch.cpp). resolveFile: the page row of text (or
    // uri) and its file under the template root into path; the row, or -1.
    int resolveFile(const char* text = nullptr);
    // "SubDir", "FileName", "Host", the ports, "HeadInfo", "SWVerComment"
    // and the visit log line.
    void setHeadVars();
    // 302 to path with the request's language inserted before its last
    // '.' (relative, at most 126 characters), with an optional extra head
    // line; state DONE.
    void redirect(const char* path, const char* extraLine = nullptr);

    // Form fields (form.cpp): the decoded value of the field named name,
    // "" for "name=" at the end, null when absent. The form (the query of
    // a GET or HEAD, the body of a POST; none for an upload) is split into
    // fields at the first call.
    const char* formValue(const char* name);
    // Writes every form field that names a parameter, in form order; does
    // not commit. A field is skipped when its name does not begin with a
    // lower-case letter (after a leading "__", which is dropped), names no
    // visible parameter, a read-only one (PF_RDONLY), or one this request
    // may not write (form_keys.h; its key goes to refusedFields), or when
    // the parameter refuses the value (its key goes to invalidFields)
    // (trailing blanks dropped; "****" keeps a PF_HASHED value, a byte of
    // 0x80 or above is refused for it). With a check-box prefix ("MoniFlag_")
    // every field prefix + n (n 0..31, the name starting upper-case) sets
    // bit n of *mask (cleared first). The fields are one batch for the
    // login guard (what it undid: loginGuarded). Returns the fields
    // accepted.
    int applyFormParams(const char* prefix = nullptr, uint32_t* mask = nullptr);

    // The data the logic reads.
    bool isTls() const;
    const char* stateName() const;
    // The request carried an upload over kMaxUpload (read, not stored:
    // uploadFd is -1).
    bool uploadTooLarge() const { return boundary && uploadLength_ > kMaxUpload; }

    // Fields, in the order of the connection's record.
    char* contentType = nullptr;
    const char* mimeOverride = nullptr;
    char* attachmentName = nullptr;  // owned (malloc)
    char* contentLengthText = nullptr;
    char* transferEncoding = nullptr;
    int chunkState = 0;
    int chunkSize = -1;
    char* userAgent = nullptr;
    char* referer = nullptr;
    char* cookie = nullptr;
    char* host = nullptr;        // the port cut off; null when absent or refused
    char* hostHeader = nullptr;  // as received, port included
    char* origin = nullptr;
    char* secFetchSite = nullptr;
    char* authorization = nullptr;
    char lang[3] = {};
    int pageNumber = -1;
    const char* refreshPath = nullptr;
    int refreshDelay = 10;
    char* variables = nullptr;
    int variablesSize = 0;
    char* variablesEnd = nullptr;
    int fd = -1;
    int inLength = 0;
    char input[kInputSize];
    char* path = nullptr;  // owned (malloc)
    // The template root (O_PATH), opened by resolveFile for the lookups of
    // this request's file and its includes; handed to the connection's
    // next request, closed with the connection's last.
    int rootFd = -1;
    // path opened for reading by resolveFile when its page has no handler
    // (nothing runs before the answer that could change the file), for
    // the answer to take; closed with the request when it is not taken.
    int pathFd = -1;
    // pathFd's fstat, taken when it was opened (st_mode 0: none).
    struct stat pathStat {};
    int simple = 1;
    int mode = MODE_NONE;
    int keepAliveLeft = 0;
    long length = 0;
    long done = 0;
    int method = GET;
    char* requestLine = nullptr;
    char* lineStart = nullptr;
    char* lineEnd = nullptr;
    int scanPos = 0;
    int partStart = 0;
    const char* version = "HTTP/0.9";
    int status = 500;
    char* ifModifiedSince = nullptr;
    time_t mtime = 0;
    // The stored upload, rewound, when the handler runs. An upload that
    // could not be stored (no temporary file, a failed write) is read to
    // its end and answered with 500; its handler never runs.
    int uploadFd = -1;
    TcpConnection* client = nullptr;
    // The connection holds a slot of its client address (source_slots.h),
    // given back when it closes; a successor takes it over with the
    // connection.
    bool sourceSlot = false;
    int state = READ_HEADER;
    int multipartPhase = NO_MP;
    int outSent = 0;
    int outLength = 0;
    int pageSent = 0;
    int pageLength = 0;
    int pageIndex = -1;
    char* formStart = nullptr;
    char* formEnd = nullptr;
    int userLevel = -1;
    char* page = nullptr;  // owned (malloc)
    char output[kOutputSize + 1];
    char uri[kUriMax + 1];
    char* boundary = nullptr;    // owned (malloc): "--" + the boundary
    char* uploadName = nullptr;  // owned (malloc)
    PageLogic* logic = nullptr;
    // Routing state of the page logic: the path carried a language code;
    // the request was routed (at admission for a POST); a POST passed the
    // admission checks.
    bool langFromPath = false;
    bool routed = false;
    bool admitted = false;
    struct FormField {
        std::string name, value;
    };
    std::vector<FormField> formFields;
    bool formParsed = false;
    // Parameter keys of form fields the request may not write, in form
    // order (applyFormParams; the form page names them).
    std::vector<std::string> refusedFields;
    // What the login guard undid of the fields applied (a
    // LoginGuard::Outcome, login_guard.h; 0 nothing).
    int loginGuarded = 0;
    // Form fields whose value their parameter refused, in form order
    // (applyFormParams): the key and why (param_refusal.h).
    struct InvalidField {
        std::string key;
        ParamRefusal why;
    };
    std::vector<InvalidField> invalidFields;
    // Further lines (translated) for the form's "ErrMsg", which the form
    // page sets once from these, the refused and the invalid fields.
    std::vector<std::string> formErrors;

    // Live and peak connection tasks; page statistics.
    static std::atomic<int> live;
    // Readable (an eventfd, made once, never closed) after a connection task
    // ended with live at kMaxHttpConnections or a connection gave back its
    // address's slot: the listener waits on it while at the cap or while
    // connections wait for their address's slot. -1 when it could not be
    // made.
    static int endedFd();
    static std::atomic<int> peak;
    static std::atomic<int> MAX_PAGE_USED, MAX_PAGE_SIZE, MAX_PAGE_PAGE, MAX_PAGE_LEFT;
    static std::atomic<int> MINFREE_PAGE_LEFT, MINFREE_PAGE_SIZE, MINFREE_PAGE_PAGE, MINFREE_PAGE_USED;
    // Variable buffers: the largest, the largest use and that request's page.
    static std::atomic<int> MAX_VBUFFER_SIZE, MAX_VBUFFER_USED, MAX_VBUFFER_PAGE;

private:
    // A successor on the same socket, fed the predecessor's unread bytes;
    // it takes over the predecessor's thread (made in successor(), on it).
    explicit HttpRequest(HttpRequest* predecessor);
    void init(TcpConnection* connection);
    bool readHeader();
    bool lineDone();
    bool headEnded();
    bool postChecks();
    bool startBody();
    bool parseRequestLine(char* line);
    bool parseHeader(char* line);
    bool readFully(long want);
    bool writeBodyChunk();
    bool readBody();
    bool writeBody(const char* data, int n);
    bool sendFile();
    bool readPipe();
    bool writeOut();
    bool expandTemplate();
    bool readMore();
    // The connection ends with a POST's body perhaps unread: its end reads
    // the rest (endConnection) before the close.
    bool drainsAtEnd() const;
    // A successor takes the connection for its next request.
    bool keepsConnection() const;
    // Corks the socket for an answer that is the connection's last
    // (TcpConnection::lastAnswer), so its tail leaves with the FIN.
    void holdLastTail();
    void errorPage(const char* statusLine, const char* title, const char* text);
    // Ends the connection from this side (TcpConnection::closeFirst): the
    // FIN right after the answer's last byte, a bounded drain of input
    // still pending, the close. The connection object stays (its peer
    // gives the source slot back in the destructor).
    void endConnection();

    bool tlsPending_ = false;
    bool ran_ = false;
    bool successor_ = false;
    bool refused_ = false;        // the logic answered at admission
    bool uploadDropped_ = false;  // the upload could not be stored
    bool pageHeadSent_ = false;
    bool fileAnswer_ = false;     // respond() found a regular file
    bool fileStatKnown_ = false;  // fileStat_ holds fd's stat from respond()
    struct stat fileStat_ {};
    bool cut_ = false;            // a limit ended the connection
    bool ending_ = false;         // ended by PM_FIN
    int consumed_ = 0;            // input bytes the request used
    long uploadLength_ = 0;       // bytes of an upload to store
    int64_t headDeadline_ = 0;
};

// Upper-cases a head-line name in place, '-' turned into '_'.
void headerNameUpper(char* name);
// The Content-Type of a URI by its extension.
const char* mimeType(const char* uri);
// RFC 1123 date of t (29 characters) into out (at least 30 bytes).
void httpDate(time_t t, char* out);
// A Host value that may be used: letters, digits, '.', '-' or a bracketed
// IPv6 literal, each with an optional ":digits".
bool hostAcceptable(const char* value);
