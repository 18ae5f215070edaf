// One web connection: the task and its state machine (the head parser:
// request_head.cpp).
#include "applog.h"
#include "http_request.h"
#include "catalogue.h"
#include "custom.h"
#include "fileutil.h"
#include "head_wait.h"
#include "httpd.h"
#include "moni.h"
#include "page_logic.h"
#include "product.h"
#include "request_head.h"
#include "source_slots.h"
#include "tcp.h"
#include "template_file.h"
#include "ticks.h"
#include "tls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

const int ka_timeout = 5;
const int ka_max = 15;

std::atomic<int> HttpRequest::live{0};
std::atomic<int> HttpRequest::peak{0};
std::atomic<int> HttpRequest::MAX_PAGE_USED{0};
std::atomic<int> HttpRequest::MAX_PAGE_SIZE{0};
std::atomic<int> HttpRequest::MAX_PAGE_PAGE{0};
std::atomic<int> HttpRequest::MAX_PAGE_LEFT{0};
std::atomic<int> HttpRequest::MINFREE_PAGE_LEFT{INT_MAX};
std::atomic<int> HttpRequest::MINFREE_PAGE_SIZE{0};
std::atomic<int> HttpRequest::MINFREE_PAGE_PAGE{0};
std::atomic<int> HttpRequest::MINFREE_PAGE_USED{0};

namespace {
const char* const kStateNames[] = {"READ_HEADER", "ONE_CR",       "ONE_LF",     "TWO_CR",    "NO_MP",
                                   "SKIP_MP",     "BODY_READ",    "BODY_WRITE", "ZIPCO_READ", "FILE_READ",
                                   "PIPE_READ",   "PIPE_READRAW", "FILE_WRITE", "FILE_DONE", "BUFFER_READ",
                                   "BUFFER_WRITE", "DONE",        "DEAD"};
constexpr int kVariablesStart = 4080;

void countLive()
{
    int now = ++HttpRequest::live;
    int p = HttpRequest::peak.load(std::memory_order_relaxed);
    while (now > p && !HttpRequest::peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
    }
}

void raise(std::atomic<int>& a, int v)
{
    int cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

// This thread left the process's file-system context (unshare).
thread_local bool t_ownFs = false;

}  // namespace

// ---- life ----

int HttpRequest::endedFd()
{
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

HttpRequest::HttpRequest(TcpConnection* connection, bool tls, PageLogic* pageLogic)
    : Task("HTTP_1"), logic(pageLogic), tlsPending_(tls)
{
    init(connection);
    countLive();
}

HttpRequest::HttpRequest(HttpRequest* predecessor) : Task("HTTP_2", *predecessor), logic(predecessor->logic)
{
    TcpConnection* c = predecessor->client;
    predecessor->client = nullptr;
    init(c);
    sourceSlot = predecessor->sourceSlot;
    predecessor->sourceSlot = false;
    successor_ = true;
    // The template root stays open for the connection's next requests.
    rootFd = predecessor->rootFd;
    predecessor->rootFd = -1;
    keepAliveLeft = predecessor->keepAliveLeft - 1;
    const int left = predecessor->inLength - predecessor->consumed_;
    if (left > 0 && predecessor->consumed_ >= 0) {
        std::memcpy(input, predecessor->input + predecessor->consumed_, size_t(left));
        inLength = left;
    }
    countLive();
}

void HttpRequest::init(TcpConnection* connection)
{
    client = connection;
    if (client)
        client->owner = this;  // waits of the connection watch this task's pipe
    state = READ_HEADER;
    multipartPhase = NO_MP;
    keepAliveLeft = ka_max;
    variables = static_cast<char*>(std::calloc(1, kVariablesStart));
    variablesSize = variables ? kVariablesStart : 0;
    variablesEnd = variables;
    status = 500;
    method = GET;
    std::memset(uri, 0, sizeof uri);
    std::memset(output, 0, sizeof output);
    lineStart = lineEnd = input;
    headDeadline_ = getTicks() + kHeadTicks;
    // Until its head has come the connection may be closed for a waiting
    // client when every slot is taken.
    if (client)
        headWaitBegin(this, client->fd, client->peer, getTicks());
}

HttpRequest::~HttpRequest()
{
    headWaitEnd(this);
    for (int* open : {&uploadFd, &fd, &rootFd, &pathFd}) {
        if (*open >= 0)
            ::close(*open);
        *open = -1;
    }
    bool slotFreed = false;
    if (client) {
        // No successor took the connection over: it ends here (when run()
        // has not ended it already).
        endConnection();
        if (sourceSlot) {
            giveSourceSlot(client->peer);
            sourceSlot = false;
            slotFreed = true;
        }
        delete client;
        client = nullptr;
    }
    std::free(attachmentName);
    std::free(host);
    std::free(path);
    std::free(page);
    std::free(boundary);
    std::free(uploadName);
    std::free(variables);
    // The listener stopped accepting at the cap, or holds connections that
    // wait for their address's slot: this end lets the next one in.
    if ((live.fetch_sub(1) == kMaxHttpConnections || slotFreed) && endedFd() >= 0) {
        const uint64_t one = 1;
        ssize_t n = ::write(endedFd(), &one, sizeof one);
        (void)n;
    }
}

Task* HttpRequest::successor()
{
    if (!keepsConnection())
        return nullptr;
    // The next request of the connection: a task of its own on this thread.
    HttpRequest* next = new (std::nothrow) HttpRequest(this);
    if (!next)
        return nullptr;
    if (!next->inTable()) {
        // Not accounted (the table is full): the connection comes back
        // for the close.
        client = next->client;
        next->client = nullptr;
        sourceSlot = next->sourceSlot;
        next->sourceSlot = false;
        delete next;
        if (client)
            client->owner = this;
        return nullptr;
    }
    return next;
}

void HttpRequest::finish()
{
    // Ended from outside (PM_FIN): no successor follows.
    ending_ = true;
    Task::finish();
}

unsigned HttpRequest::msgHdlr(PipeMsg* msg)
{
    return msg->flags & ~PM_HUP;
}

const char* HttpRequest::stateName() const
{
    return state >= 0 && state <= DEAD ? kStateNames[state] : "?";
}

bool HttpRequest::isTls() const
{
    return client && client->ssl;
}

bool HttpRequest::drainsAtEnd() const
{
    return client && client->fd >= 0 && ran_ && method == POST && !cut_;
}

bool HttpRequest::keepsConnection() const
{
    return client && client->fd >= 0 && ran_ && !ending_ && mode == MODE_KEEPALIVE && status < 500 &&
           keepAliveLeft > 0 && !refused_;
}

const char* HttpRequest::parkKind() const
{
    // A connection that reads a body's rest at its end holds its thread for
    // up to kDrainTicks: its thread ends rather than keep the next
    // connection waiting for that.
    return drainsAtEnd() ? nullptr : "HTTP";
}

void HttpRequest::endConnection()
{
    headWaitEnd(this);
    if (!client || client->fd < 0)
        return;
    // Unread input (a POST's body, a further request) is read and dropped
    // up to kDrainBytes or kDrainTicks, so that the client sees its answer
    // instead of a reset.
    const bool pending = drainsAtEnd() || (consumed_ >= 0 && inLength > consumed_);
    client->closeFirst(kDrainTicks, kDrainBytes, pending);
}

void HttpRequest::run()
{
    ran_ = true;
    // Each connection has its own file-system context; a successor runs on
    // its predecessor's thread, which has it already, and so has a thread
    // that served an earlier connection (no page changes its directory).
    // The earlier connection's language is forgotten.
    if (!successor_) {
        if (!t_ownFs)
            t_ownFs = unshare(CLONE_FS) == 0;
        setThreadLanguage(nullptr);
    }
    if (!client) {
        state = DEAD;
        return;
    }
    if (tlsPending_) {
        tlsPending_ = false;
        client->ssl = tlsAccept(client);
        if (!client->ssl) {
            mode = MODE_CLOSE;
            return;  // a failed handshake serves nothing
        }
    }
    if (!client->nonBlocking)
        client->setNonBlocking();
    headDeadline_ = getTicks() + kHeadTicks;
    while (step())
        pollMessage();
    // A connection that carries no further request ends right after the
    // answer's last byte, from this side, whatever the task does next.
    if (!keepsConnection())
        endConnection();
}

// ---- the machine ----

void HttpRequest::holdLastTail()
{
    // The answer of a connection that ends with it is held in the socket
    // until its FIN (endConnection); not a pipe's output, which must leave
    // as it comes.
    // A page being built has no status yet (sendPage decides it and holds
    // the tail then, before its first bytes leave).
    if ((state == BUFFER_READ || state == BUFFER_WRITE) && !pageHeadSent_)
        return;
    const bool answering = outLength > 0 || state >= FILE_READ;
    const bool piped = state == PIPE_READ || state == PIPE_READRAW || state == FILE_WRITE || state == FILE_DONE;
    client->lastAnswer(answering && !piped && state != DEAD && !keepsConnection());
}

bool HttpRequest::step()
{
    if (client)
        holdLastTail();
    // A file's head leaves with the file (sendFile).
    if (outLength > 0 && state != DONE && state != DEAD && state != FILE_READ) {
        if (flush() == FLUSH_DEAD) {
            state = DEAD;
            return false;
        }
        return true;
    }
    switch (state) {
    case READ_HEADER:
    case ONE_CR:
    case ONE_LF:
    case TWO_CR:
        return readHeader();
    case BODY_READ:
        return readBody();
    case BODY_WRITE:
        return writeBodyChunk();
    case FILE_READ:
        return sendFile();
    case PIPE_READ:
    case PIPE_READRAW:
        return readPipe();
    case FILE_WRITE:
    case FILE_DONE:
        return writeOut();
    case BUFFER_READ:
        return expandTemplate();
    case BUFFER_WRITE:
        return sendPage();
    case DONE:
        if (flush() == FLUSH_DEAD || outLength == 0) {
            state = DEAD;
            return false;
        }
        return true;
    case DEAD:
        outLength = 0;
        mode = MODE_CLOSE;
        return false;
    default:
        state = DEAD;
        return false;
    }
}

bool HttpRequest::readMore()
{
    if (inLength >= kInputSize) {
        state = DEAD;
        return false;
    }
    const int64_t now = getTicks();
    int64_t ticks;
    if (successor_ && inLength == 0) {
        ticks = int64_t(ka_timeout) * 100;  // the next request's first byte
    } else {
        ticks = headDeadline_ - now;
        if (ticks <= 0) {
            mode = MODE_CLOSE;
            cut_ = true;
            state = DEAD;
            return false;
        }
    }
    // A keep-alive connection's next request comes after the client read
    // the answer: the socket is waited on before it is looked at.
    int r = client->readRaw(input + inLength, kInputSize - inLength, ticks,
                            successor_ && inLength == 0);
    if (r == 0)
        return true;  // a wake-up without data: look again
    if (r < 0) {
        mode = MODE_CLOSE;
        state = DEAD;
        return false;
    }
    if (successor_ && inLength == 0)
        headDeadline_ = getTicks() + kHeadTicks;
    inLength += r;
    return true;
}

// Before any body byte of a POST: what the engine refuses, then the
// logic's admission.
bool HttpRequest::postChecks()
{
    if (method != POST)
        return true;
    if (chunkState == 1) {
        send411();
        state = DONE;
        refused_ = true;
        return true;
    }
    if (parseContentLength(contentLengthText) < 0) {
        send400();
        state = DONE;
        refused_ = true;
        return true;
    }
    if (logic && !logic->admit(this)) {
        refused_ = true;
        mode = MODE_CLOSE;
        if (state < DONE)
            state = DONE;
        return true;
    }
    return true;
}

// The head has ended (for an upload: the part head).
bool HttpRequest::headEnded()
{
    headWaitEnd(this);
    if (!boundary) {
        consumed_ = scanPos;
        if (!postChecks())
            return false;
        if (state == DONE)
            return true;
    }
    if (!dispatch())
        return false;
    if (method != POST)
        return true;
    if (state >= DONE)
        return true;  // the logic answered at dispatch
    return startBody();
}

bool HttpRequest::startBody()
{
    lineStart = input + scanPos;
    lineEnd = input + inLength;
    state = BODY_WRITE;
    long body = parseContentLength(contentLengthText);
    if (partStart)
        body -= scanPos - partStart;
    if (boundary)
        body -= long(std::strlen(boundary)) + 6;
    if (body < 0) {
        send400();
        state = DONE;
        return true;
    }
    if (!boundary) {
        // A form body: it must fit into the input buffer behind the head.
        const long arrived = lineEnd - lineStart;
        if (body > kInputSize - scanPos) {
            send413();  // never served from a cut body
            refused_ = true;
            state = DONE;
            return true;
        }
        if (body > arrived && !readFully(body))
            return false;
        if (state == DONE || state == DEAD)
            return state != DEAD;
        formStart = lineStart;
        formEnd = lineStart + body;
        consumed_ = scanPos + int(body);
        done = length = body;
        return serve();
    }
    if (body <= kMaxUpload) {
        uploadFd = tempFile();
        // No file to store into (temporary directory missing or full):
        // the body is still read to its end, so that the client gets the
        // error answer instead of a reset.
        if (uploadFd < 0)
            uploadDropped_ = true;
    }
    // The closing boundary is read with the body but never stored.
    uploadLength_ = body;
    length = body + long(std::strlen(boundary)) + 6;
    done = 0;
    if (lineEnd - lineStart > length)
        lineEnd = lineStart + length;
    consumed_ = int(lineEnd - input);
    return true;
}

// Reads a form body of want bytes behind the received data.
bool HttpRequest::readFully(long want)
{
    while (inLength - scanPos < want) {
        int r = client->readRaw(input + inLength, int(scanPos + want - inLength), kBodyTicks);
        if (r == 0)
            continue;
        if (r == kConnTimedOut) {
            mode = MODE_CLOSE;  // a stalled body: closed without an answer
            cut_ = true;
            state = DEAD;
            return false;
        }
        if (r < 0) {
            send400();
            state = DONE;
            return true;
        }
        inLength += r;
    }
    lineEnd = input + inLength;
    return true;
}

bool HttpRequest::writeBody(const char* data, int n)
{
    return n <= 0 || writeAll(uploadFd, data, size_t(n));
}

bool HttpRequest::writeBodyChunk()
{
    const long n = std::min<long>(lineEnd - lineStart, length - done);
    if (n > 0) {
        const long store = std::max<long>(0, std::min<long>(n, uploadLength_ - done));
        if (uploadFd >= 0 && store > 0 && !writeBody(lineStart, int(store))) {
            // The upload is dropped (its file and space freed); the rest
            // of the body is read and discarded.
            LOGF_ERROR("web", kLogStderr, "write body: %s", std::strerror(errno));
            ::close(uploadFd);
            uploadFd = -1;
            uploadDropped_ = true;
        }
        lineStart += n;
        done += n;
        return true;
    }
    lineStart = lineEnd = output;
    if (done < length) {
        state = BODY_READ;
        return true;
    }
    if (uploadDropped_) {
        // An upload that could not be stored is a fault of the server,
        // not of the file: no handler sees it (it would blame the file).
        send500();
        state = DONE;
        return true;
    }
    if (uploadFd >= 0)
        lseek(uploadFd, 0, SEEK_SET);
    return serve();
}

bool HttpRequest::readBody()
{
    const long room = kOutputSize - (lineEnd - output);
    const long want = std::min<long>(room, length - done);
    if (want <= 0) {
        state = BODY_WRITE;
        return true;
    }
    int r = client->readRaw(lineEnd, int(want), kBodyTicks);
    if (r == kConnTimedOut) {
        mode = MODE_CLOSE;
        cut_ = true;
        state = DEAD;
        return false;
    }
    if (r < 0) {
        mode = MODE_CLOSE;
        send400();
        return false;
    }
    lineEnd += r;
    state = BODY_WRITE;
    return true;
}

// ---- routing ----

bool HttpRequest::dispatch()
{
    if (!requestLine) {
        send500();
        state = DONE;
        return false;
    }
    if (logic)
        return logic->dispatch(this);
    return method == POST ? true : serve();
}

bool HttpRequest::serve()
{
    if (!logic || refused_) {
        send404();
        state = DONE;
        return true;
    }
    return logic->serve(this);
}

bool HttpRequest::respond(int result, const struct stat* fileStat)
{
    if (result <= 0) {
        send500();
        state = DONE;
        return true;
    }
    const int next = result & 0xff;
    const int newFd = result >> 8;
    if (fd >= 0 && newFd != fd)
        ::close(fd);
    if (newFd)
        fd = newFd;
    struct stat st{};
    length = 0;
    fileAnswer_ = false;
    if (fd >= 0 && fileStat && newFd == fd) {
        st = *fileStat;
        fileStatKnown_ = true;
    } else {
        fileStatKnown_ = fd >= 0 && fstat(fd, &st) == 0;
    }
    fileStat_ = st;
    if (fileStatKnown_) {
        mtime = st.st_mtime;
        if (S_ISREG(st.st_mode)) {
            length = long(st.st_size);
            fileAnswer_ = true;
        }
    }
    state = next;
    if (next == BUFFER_READ)
        return true;
    if (next == FILE_READ && fd < 0) {
        send404();
        state = DONE;
        return true;
    }
    // An open length ends with the connection. A short answer's head is
    // written already and says what happens to the connection.
    if (length == 0 && next != DONE)
        mode = MODE_CLOSE;
    if (next != PIPE_READRAW && next != DONE) {
        send200();
        if ((next != FILE_READ || method == HEAD) && flush() < 0)
            return false;
    }
    lineStart = lineEnd = output;
    if ((next == PIPE_READ || next == PIPE_READRAW) && fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (method == HEAD && next != DONE && next != PIPE_READRAW) {
        // The same head as for GET, and no body.
        state = DONE;
    }
    return true;
}

// ---- sending ----

bool HttpRequest::sendFile()
{
    // The head is still in the output buffer; the file's length is the
    // one it announced.
    const bool whole = client->sendFile(fd, int(kWriteTicks), output + outSent, outLength - outSent,
                                        fileAnswer_ ? (long long)length : -1);
    outLength = outSent = 0;
    state = whole ? FILE_DONE : DEAD;
    if (!whole)
        mode = MODE_CLOSE;
    return false;
}

bool HttpRequest::readPipe()
{
    const int room = kOutputSize - int(lineEnd - output);
    if (room <= 0) {
        state = FILE_WRITE;
        return true;
    }
    ssize_t n = ::read(fd, lineEnd, size_t(room));
    if (n > 0) {
        lineEnd += n;
        if (method == HEAD && state == PIPE_READRAW) {
            // The pipe writes its own head: forward it and nothing more.
            *lineEnd = 0;
            if (char* e = std::strstr(output, "\r\n\r\n")) {
                lineEnd = e + 4;
                state = FILE_DONE;
                return true;
            }
        }
        if (lineEnd - output >= kOutputSize)
            state = FILE_WRITE;
        return true;
    }
    if (n == 0) {
        state = FILE_DONE;
        return true;
    }
    if (errno == EAGAIN || errno == EINTR) {
        if (lineEnd > lineStart) {
            // Forward what came while the pipe is quiet.
            state = FILE_WRITE;
            return true;
        }
        wait(-1, fd);
        return true;
    }
    LOGF_ERROR("web", kLogStderr, "pipe read: %s", std::strerror(errno));
    state = DEAD;
    return false;
}

bool HttpRequest::writeOut()
{
    if (lineEnd > lineStart) {
        int r = client->write(lineStart, int(lineEnd - lineStart), int(kWriteTicks), false);
        if (r < 0) {
            LOGF_ERROR("web", kLogConsole, "Error, unexpected (%d)!!", r);
            state = DEAD;
            return false;
        }
        lineStart += r;
        done += r;
    }
    if (lineEnd > lineStart)
        return true;
    if (state == FILE_DONE)
        return false;
    state = fd >= 0 ? PIPE_READ : FILE_DONE;
    lineStart = lineEnd = output;
    return true;
}

bool HttpRequest::expandTemplate()
{
    if (fd < 0 || page) {
        state = DONE;
        return true;
    }
    // respond() took the file's stat already.
    struct stat st = fileStat_;
    const bool known = fileStatKnown_ || fstat(fd, &st) == 0;
    long templateLength = known ? long(st.st_size) : 0;
    const long size = templatePageSize(templateLength);
    // A regular file is read whole by its descriptor; anything else
    // (a handler's pipe) through a stream.
    FILE* f = nullptr;
    if (!known || !S_ISREG(st.st_mode)) {
        f = fdopen(fd, "r");
        if (!f) {
            ::close(fd);
            fd = -1;
            return false;
        }
    }
    const int file = fd;
    fd = -1;  // the reader owns it now
    // Only the bytes the expansion writes are sent: the buffer is not
    // cleared first (a page buffer is some 200 KB).
    page = static_cast<char*>(std::malloc(size_t(size)));
    if (!page) {
        if (f)
            std::fclose(f);
        else
            ::close(file);
        return false;
    }
    // Pages of rows in template engine mode start in script mode.
    const bool engineMode = custom && custom->hasFlag8(pageIndex);
    const int mode0 = engineMode ? (kNoElement | kScriptMode) : kNoElement;
    auto expand = [&](TemplateFile& t) {
        pageLength = t.expand(page, int(size - kTemplateReserve), mode0, 0xFF);
        t.close();
    };
    if (f) {
        TemplateFile t(this, f, path);
        expand(t);
    } else {
        TemplateFile t(this, file, st, path);
        expand(t);
    }
    pageSent = 0;
    state = BUFFER_WRITE;
    const int left = int(size) - pageLength;
    if (pageLength > MAX_PAGE_USED.load(std::memory_order_relaxed)) {
        raise(MAX_PAGE_USED, pageLength);
        MAX_PAGE_SIZE.store(int(size), std::memory_order_relaxed);
        MAX_PAGE_PAGE.store(pageIndex, std::memory_order_relaxed);
        MAX_PAGE_LEFT.store(left, std::memory_order_relaxed);
    }
    if (left < MINFREE_PAGE_LEFT.load(std::memory_order_relaxed)) {
        MINFREE_PAGE_LEFT.store(left, std::memory_order_relaxed);
        MINFREE_PAGE_SIZE.store(int(size), std::memory_order_relaxed);
        MINFREE_PAGE_PAGE.store(pageIndex, std::memory_order_relaxed);
        MINFREE_PAGE_USED.store(pageLength, std::memory_order_relaxed);
    }
    return true;
}
