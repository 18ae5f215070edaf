/*
 * Uploads files to a WebDAV server over HTTP or HTTPS and reports its progress to the pages.
 * parseUrl must run first: it takes host, port and base folder from the URL setting and resolves
 * the host; makePath then checks each folder of the base with PROPFIND and creates missing ones
 * with MKCOL, and put or putRetry sends a file with PUT. Requests go through send and
 * parseResponse on one connection, opened on demand and dropped whenever a reply cannot leave it
 * in step. The state, the last failure with its reason and the TLS description are file-wide,
 * shared by every instance and readable from any thread.
 */
#include "webdav.h"
#include "webdav_reply.h"
#include "webdav_request.h"
#include "status_tracker.h"

#include "catalogue.h"
#include "iface.h"
#include "iobuffer.h"
#include "mgmt_vlan.h"
#include "param_access.h"
#include "strutil.h"
#include "supportinfo.h"
#include "tcp.h"
#include "ticks.h"
#include "tls.h"
#include "wallclock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>

std::atomic<int> WebDav::incas{-1};
std::atomic<int> WebDav::retry{0};
std::atomic<time_t> WebDav::lastOk{0};

// Marks a text for the catalogue; it is translated where it is shown.
#define N_(text) text

namespace {

// One message id per state number, error states at the odd numbers; the static_assert ties the
// count to kDone.
constexpr int kStates = 18;
const char* const kStateIds[kStates] = {
    N_("Init"),
    N_("Error odd local file"),
    N_("Parse Url"),
    N_("Error parse Url"),
    N_("Resolve server"),
    N_("Error resolve server"),
    N_("Connect to host"),
    N_("Error connect to host"),
    N_("SSL Connect to host"),
    N_("Error SSL connect to host"),
    N_("Open Url"),
    N_("Error Open Url"),
    N_("Find path"),
    N_("Error find path"),
    N_("Write files"),
    N_("Error write files"),
    N_("Files written"),
    N_("Done"),
};
static_assert(kStates == WebDav::kDone + 1, "a text for every state");

StatusTracker g_state(kStateIds, kStates, "WebDav state error");
// The failure on record: its state and time (0: none), and its reason.
StatusTracker g_error(kStateIds, kStates, "WebDav error state error");
// kNeedsHttps, an HTTP status of 400 or more, or 0 for none.
std::atomic<int> g_errReason{0};
// The status of the last refused request of the step at work.
std::atomic<int> g_refusal{0};

// Guards the TLS description, written by connect and read through sslInfo.
std::mutex g_sslInfoMutex;
char g_sslInfoStr[140];

// An error state is odd; the steps at work and the results are even.
bool isErrorState(int s)
{
    // e.g. 5, Error resolve server, is an error; 15 is the last, since 16 and 17 are results.
    return s % 2 == 1 && s < 16;
}

constexpr int kChunk = 4096;

// The part of path from its last "/" on (the whole path without one).
const char* remoteName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    // Keeps the slash: a path ending in /log.txt gives /log.txt, which davPutHead gets as the
    // name.
    return slash ? slash : path;
}

}  // namespace

// A scheme in the URL wins over the SSL switch, compared case-insensitively; only without one does
// the switch decide.
bool davUseTls()
{
    const std::string url = paramText(pk::wdav_url);
    if (strncasecmp(url.c_str(), "https://", 8) == 0)
        return true;
    if (strncasecmp(url.c_str(), "http://", 7) == 0)
        return false;
    return paramOn(pk::wdav_ssl);
}

// parseUrl computes both again, so a changed setting takes effect there.
WebDav::WebDav(const char* name) : Task(name)
{
    tls_ = davUseTls();
    port_ = tls_ ? 443 : 80;
}

WebDav::~WebDav()
{
    disconnect();
}

// Numbers out of range are ignored. A step at work or a result clears the refusal, so an HTTP
// status is kept only while the state is the error it led to.
void WebDav::setState(int n)
{
    if (!g_state.valid(n))
        return;
    if (!isErrorState(n))
        g_refusal.store(0);
    g_state.set(n);
}

void WebDav::noteRefusal(int status)
{
    if (status >= 400)
        g_refusal.store(status);
}

int WebDav::state()
{
    return g_state.state();
}

int WebDav::errorState()
{
    return g_error.state();
}

void WebDav::recordError()
{
    const int s = g_state.state();
    // The reason is taken only when the current state is an error; a result or a step at work is
    // recorded with reason 0.
    g_errReason.store(isErrorState(s) ? g_refusal.load() : 0);
    g_error.set(s);
}

// Also sets the current state, unlike recordError. Returns false only when this same write error
// with the same reason is already on record with a nonzero time.
bool WebDav::recordNeedsHttps()
{
    const bool known =
        g_error.time() != 0 && g_error.state() == kErrWriteFiles && g_errReason.load() == kNeedsHttps;
    setState(kErrWriteFiles);
    g_errReason.store(kNeedsHttps);
    g_error.set(kErrWriteFiles);
    return !known;
}

void WebDav::clearError()
{
    g_error.reset();
    g_errReason.store(0);
}

int WebDav::errorReason()
{
    return g_errReason.load();
}

const char* WebDav::stateText(time_t* when)
{
    return g_state.text(when);
}

const char* WebDav::errorStateText(time_t* when)
{
    return g_error.text(when);
}

// The reason is translated per call and appended after a colon; 401 and 403 get their own wording,
// other statuses a general one.
std::string WebDav::errorText(time_t* when)
{
    std::string text = errorStateText(when);
    const int reason = g_errReason.load();
    char why[256] = "";
    if (reason == kNeedsHttps)
        std::snprintf(why, sizeof why, "%s",
                      getmuText("a backup needs HTTPS: switch SSL on for the WebDAV server"));
    else if (reason == 401)
        std::snprintf(why, sizeof why,
                      getmuText("the server refused the user name or password (HTTP %d)"), reason);
    else if (reason == 403)
        std::snprintf(why, sizeof why, getmuText("the server refused access (HTTP %d)"), reason);
    else if (reason > 0)
        std::snprintf(why, sizeof why, getmuText("the server refused the request (HTTP %d)"),
                      reason);
    if (why[0])
        text += std::string(": ") + why;
    return text;
}

std::string WebDav::sslInfo()
{
    std::lock_guard<std::mutex> l(g_sslInfoMutex);
    return g_sslInfoStr;
}

void WebDav::resetForTest()
{
    g_state.reset();
    g_error.reset();
    g_errReason.store(0);
    g_refusal.store(0);
    retry.store(0);
    lastOk.store(0);
    std::lock_guard<std::mutex> l(g_sslInfoMutex);
    g_sslInfoStr[0] = 0;
}

bool WebDav::parseUrl(const char* subFolder)
{
    setState(kParseUrl);
    std::string url = paramText(pk::wdav_url);
    // A scheme, when given, decides the encryption and the default port.
    tls_ = davUseTls();
    port_ = tls_ ? 443 : 80;
    // Strips the prefix only when "://" follows "http" or "https", in any case; other schemes stay
    // part of the host.
    const size_t scheme = url.find("://");
    if (scheme != std::string::npos && (scheme == 4 || scheme == 5) &&
        (strncasecmp(url.c_str(), "http", 4) == 0))
        url.erase(0, scheme + 3);
    if (url.empty()) {
        setState(kErrParseUrl);
        return false;
    }
    // Splits at the first slash, e.g. "srv:8443/backup" gives host part "srv:8443" and path
    // "/backup".
    const size_t slash = url.find('/');
    const std::string hostPart = url.substr(0, slash);
    // The host part must be 1 to 127 bytes.
    if (hostPart.empty() || hostPart.size() > 127) {
        setState(kErrParseUrl);
        return false;
    }
    std::snprintf(host_, sizeof host_, "%s", hostPart.c_str());
    if (!davSplitHostPort(host_, &port_, &portSep_)) {
        setState(kErrParseUrl);
        return false;
    }
    if (slash == std::string::npos) {
        std::strcpy(base_, "/");
    } else {
        // At most 246 bytes, so that the "/" and a sub-folder find room.
        int n = blanksToPercent20(url.c_str() + slash, base_, 250);
        // base_ ends in a slash so that names and sub-folders append directly.
        if (n > 0 && base_[n - 1] != '/') {
            base_[n++] = '/';
            base_[n] = 0;
        }
    }
    if (subFolder) {
        while (*subFolder == '/')
            ++subFolder;
        const int n = int(std::strlen(base_));
        // Added only when more than 4 bytes remain, leading slashes stripped; it gets no trailing
        // slash here.
        if (*subFolder && kBaseMax - n > 4)
            blanksToPercent20(subFolder, base_ + n, kBaseMax - n);
    }
    setState(kResolve);
    if (!addr_.resolve(host_)) {
        setState(kErrResolve);
        return false;
    }
    return true;
}

bool WebDav::setCredentials(const char* user, const char* password)
{
    const int n =
        std::snprintf(cred_, sizeof cred_, "%s:%s", user ? user : "", password ? password : "");
    credLen_ = int(std::strlen(cred_));
    // False when user:password did not fit; cred_ then holds a cut copy and credLen_ its cut
    // length.
    return n >= 0 && n < int(sizeof cred_);
}

bool WebDav::addFolder(const char* folder)
{
    const size_t have = std::strlen(base_);
    const size_t add = std::strlen(folder);
    // Appended as given, with no slash added, and refused when it and the terminator would not
    // fit.
    if (have + add >= sizeof base_)
        return false;
    std::memcpy(base_ + have, folder, add + 1);
    return true;
}

void WebDav::disconnect()
{
    if (conn_) {
        conn_->close();
        delete conn_;
        conn_ = nullptr;
    }
}

bool WebDav::connect()
{
    setState(kConnect);
    // Any old connection goes first; every failure below deletes the new one, so conn_ is null
    // after a false return.
    disconnect();
    const int vlan = mgmtVlanId();
    conn_ = new TcpConnection(this, &eth0, vlan);
    IpAddr peer = addr_;
    peer.port = htons(uint16_t(port_));
    bool ok = conn_->socket(peer.isV6() ? AF_INET6 : AF_INET, SOCK_STREAM) &&
        (vlan < 1 || conn_->bindToDevice()) && conn_->bind(0, true, -1);
    conn_->peer = peer;
    ok = ok && conn_->Connection::connect(0) && conn_->setNonBlocking();
    if (!ok) {
        disconnect();
        setState(kErrConnect);
        return false;
    }
    if (tls_) {
        setState(kSslConnect);
        // The server's certificate against the store's CA certificates and
        // the configured host name (or address literal).
        conn_->ssl = tlsConnect(conn_, true, host_);
        if (!conn_->ssl) {
            disconnect();
            setState(kErrSslConnect);
            return false;
        }
        char info[140] = {};
        // Kept only when tlsInfo succeeds, copied under the mutex.
        if (conn_->tlsInfo(info, sizeof info)) {
            std::lock_guard<std::mutex> l(g_sslInfoMutex);
            std::snprintf(g_sslInfoStr, sizeof g_sslInfoStr, "%s", info);
        }
    }
    return true;
}

void WebDav::pause(int64_t ticks)
{
    const int64_t end = getTicks() + ticks;
    // Loops on the remaining ticks measured from the clock, so a sleep that ends early is resumed.
    for (int64_t left = ticks; left > 0; left = end - getTicks())
        taskSleep(left);
}

bool WebDav::send(const std::string& head, const char* body, int length)
{
    // A head too long fails without touching the connection; a short write of head or body drops
    // the connection so the next request starts on a fresh one.
    if (head.size() > size_t(kDavRequestMax))
        return false;
    if (!conn_ && !connect())
        return false;
    if (conn_->write(head.data(), int(head.size()), int(replyLimitTicks), false) !=
            int(head.size()) ||
        (length > 0 && conn_->write(body, length, int(replyLimitTicks), false) != length)) {
        disconnect();
        return false;
    }
    return true;
}

// Returns the status, -1 for a head too big or unparseable, -2 for no connection, a timeout or a
// close before the whole head.
int WebDav::parseResponse(std::string* body)
{
    if (body)
        body->clear();
    if (!conn_)
        return -2;
    const int64_t start = getTicks();
    // All reads of one reply share a single budget of replyLimitTicks from its start.
    auto left = [&] { return replyLimitTicks - (getTicks() - start); };
    char buf[kChunk];
    int have = 0;
    int headLen = 0;
    while ((headLen = davHeadEnd(buf, have)) == 0) {
        if (have == int(sizeof buf) || left() <= 0) {
            // A head larger than the buffer, or one that never ends.
            disconnect();
            return have == int(sizeof buf) ? -1 : -2;
        }
        const int r = conn_->readRaw(buf + have, int(sizeof buf) - have, left());
        if (r > 0) {
            have += r;
        } else if (r < 0 && r != kConnTimedOut && r != kConnNoConnection) {
            // Closed or broken before a whole head came.
            disconnect();
            return -2;
        } else if (r == kConnNoConnection) {
            disconnect();
            return -2;
        }
    }
    const DavReplyHead head = davParseHead(buf, headLen);
    if (head.status < 0) {
        // Whatever follows cannot be framed.
        disconnect();
        return -1;
    }
    // 1xx, 204 and 304 carry no body.
    const bool hasBody = head.status >= 200 && head.status != 204 && head.status != 304;
    DavBody reader(head, hasBody, kReplyKeep);
    int used = reader.feed(buf + headLen, have - headLen);
    // Bytes past the end of the reply belong to no request, so the connection cannot be reused.
    bool spare = used < have - headLen;
    while (!spare && !reader.complete() && !reader.broken() && left() > 0) {
        const int r = conn_->readRaw(buf, int(sizeof buf), left());
        if (r > 0) {
            used = reader.feed(buf, r);
            spare = used < r;
        } else if (r != 0 && r != kConnTimedOut) {
            break;  // closed: the end of a body that runs to the close
        }
    }
    if (body)
        *body = reader.kept();
    // Only a whole reply, nothing after it and no wish to close keep the
    // connection in step with the next request.
    if (head.close || spare || !reader.complete())
        disconnect();
    return head.status;
}

bool WebDav::get(const char* name, std::string* body)
{
    if (!send(davGetHead(base_, name, davHostHeader(host_, port_, tls_),
                         davAuthorization(cred_, credLen_))))
        return false;
    const int status = parseResponse(body);
    return status != -2 && status < 305;
}

int WebDav::put(const char* path, int fd)
{
    if (!conn_ && !connect())
        return -1;
    setState(kWriteFiles);
    // fd below 0 means the file is opened and closed here by path; a given descriptor stays open
    // and gets an info banner before its content, counted in the announced length.
    const bool own = fd < 0;
    if (own)
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        if (own && fd >= 0)
            ::close(fd);
        return -1;
    }
    ioBuffer banner;
    if (!own && banner.reserve(2048))
        writeInfoBanner(banner, "Monitoring");
    const long total = long(st.st_size) + banner.length;
    const std::string head =
        davPutHead(base_, remoteName(path), total, davHostHeader(host_, port_, tls_),
                   davAuthorization(cred_, credLen_));
    bool whole = send(head, banner.data, banner.length);
    banner.release();
    char chunk[kChunk];
    // pread by offset leaves a given descriptor's position untouched; e.g. a 10000-byte file goes
    // out as 4096, 4096 and 1808 bytes.
    for (off_t at = 0; whole && at < st.st_size;) {
        const off_t due =
            st.st_size - at < off_t(sizeof chunk) ? st.st_size - at : off_t(sizeof chunk);
        const ssize_t n = pread(fd, chunk, size_t(due), at);
        // A file that shrank: the server still waits for the announced
        // bytes, so this request cannot be ended cleanly.
        if (n != due || conn_->write(chunk, int(n), int(replyLimitTicks), false) != int(n))
            whole = false;
        at += n > 0 ? n : 0;
    }
    if (own)
        ::close(fd);
    if (!whole) {
        disconnect();
        setState(kErrWriteFiles);
        return -1;
    }
    // Statuses other than -2, including -1 for a bad head, go back for the caller to judge.
    const int status = parseResponse();
    if (status == -2) {
        setState(kErrWriteFiles);
        return -1;
    }
    return status;
}

bool WebDav::putRetry(const char* path, int fd)
{
    // Up to 5 tries; only a 409 conflict is retried after conflictWaitTicks, and 1 to 299 or 405
    // counts as done.
    for (int i = 0; i < 5; ++i) {
        const int status = put(path, fd);
        if ((status >= 1 && status <= 299) || status == 405)
            return true;
        if (status != 409) {
            // Keeps the status as the reason when it is 400 or more; after 5 conflicts the write
            // error is set with none.
            noteRefusal(status);
            break;
        }
        pause(conflictWaitTicks);
    }
    setState(kErrWriteFiles);
    return false;
}

int WebDav::mkcol(const char* path, int length)
{
    if (!conn_ && !connect())
        return -1;
    setState(kFindPath);
    if (!send(davMkcolHead(path, length, davHostHeader(host_, port_, tls_),
                           davAuthorization(cred_, credLen_)))) {
        setState(kErrFindPath);
        return -1;
    }
    const int status = parseResponse();
    if (status == -2) {
        setState(kErrFindPath);
        return -1;
    }
    return status;
}

bool WebDav::propfind(const char* path, int length)
{
    if (!conn_ && !connect())
        return false;
    setState(kFindPath);
    if (!send(davPropfindHead(path, length, davHostHeader(host_, port_, tls_),
                              davAuthorization(cred_, credLen_)),
              kDavPropfindBody, kDavPropfindLength))
        return false;
    const int status = parseResponse();
    return status != -2 && status < 305;
}

bool WebDav::makePath()
{
    // Walks base_ one folder prefix at a time, skipping the root and the prefix that ends in the
    // last slash: for "/a/b/" it checks "/a", then "/a/b".
    const int len = int(std::strlen(base_));
    for (int end = 1; end <= len; ++end) {
        if (end < len && base_[end] != '/')
            continue;
        if (end == len && base_[len - 1] == '/')
            continue;  // the same folder as the part before the last "/"
        if (end < 2)
            continue;
        bool made = false;
        // An existing folder or a made one ends the tries; a 409 waits and tries again.
        for (int tries = 0; tries < 5 && !made; ++tries) {
            if (propfind(base_, end))
                break;
            const int status = mkcol(base_, end);
            if ((status >= 1 && status <= 299) || status == 405) {
                made = true;
            } else if (status == 409) {
                pause(conflictWaitTicks);
            } else {
                noteRefusal(status);
                // A connection that failed keeps its own state (resolve,
                // connect, TLS): that is what went wrong.
                if (!isErrorState(g_state.state()))
                    setState(kErrFindPath);
                return false;
            }
        }
    }
    return true;
}
