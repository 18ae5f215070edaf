#include "applog.h"
#include "webdav_upload.h"
#include "webdav_backup.h"
#include "webdav_reply.h"

#include "certfiles.h"
#include "iface.h"
#include "moni.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "supportinfo.h"
#include "ticks.h"
#include "wallclock.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kPasses = 10;

// A backup over plain HTTP: the parameter file and the private keys never
// travel in clear. The failure goes on record; it is printed and logged
// always, or only when it is not the one on record already.
void refuseInClear(const char* task, bool always)
{
    if (!WebDav::recordNeedsHttps() && !always)
        return;
    LOGF_ERROR("notify", kLogConsole, "%s: a backup needs HTTPS (wdav_ssl); nothing sent", task);
    std::fflush(stdout);
    if (moniEnabled(MONI_ERR))
        LOGF_ERROR("notify", kLogMoni | MONI_ERR,
                   "WebDAV backup: a backup needs HTTPS; nothing sent.");
}
constexpr int kFirstClockYear = 2017;  // a clock not after this year is not set

// The folder of the local day ("/day_07"), or of the month and the day;
// "XX" while the clock is not set.
void dayFolder(char* out, size_t size, bool withMonth)
{
    struct tm tm;
    const bool set = wallLocalNow(&tm) && tm.tm_year + 1900 > kFirstClockYear;
    if (!set)
        std::snprintf(out, size, "%s", withMonth ? "/month_XX/day_XX" : "/day_XX");
    else if (withMonth)
        std::snprintf(out, size, "/month_%02d/day_%02d", tm.tm_mon + 1, tm.tm_mday);
    else
        std::snprintf(out, size, "/day_%02d", tm.tm_mday);
}

std::atomic<int> g_lastBackupDay{-1};
// Set by a start request while a backup waits to retry: the wait ends.
std::atomic<bool> g_backupNow{false};

// The text into a buffer of size bytes, cut at its end.
void cutCopy(char* out, size_t size, const std::string& text)
{
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

}  // namespace

void printUploadStopped(const char* task)
{
    LOGF_ERROR("notify", kLogConsole, "%s::%s immediatly stopped, incas:%d already alive?!", task,
               "run", WebDav::incas.load());
    std::fflush(stdout);
}

// ---- monitoring upload ----

WebDavMoni::WebDavMoni(int index) : WebDav("WDavMoni"), number_(index), index_(index)
{
}

WebDavMoni::~WebDavMoni()
{
    if (holds_)
        --incas;
}

void WebDavMoni::run()
{
    if (incas.load() > 0 || number_ < 0 || number_ >= MoniLog::kFiles) {
        printUploadStopped(name());
        return;
    }
    char local[512];
    MoniLog::fileName(index_, local, sizeof local);
    const int fd = ::open(local, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) {
        if (fd >= 0)
            ::close(fd);
        setState(kErrLocalFile);
        recordError();
        return;
    }
    for (int i = 0; incas.load() < 0 && i < startWaitTries; ++i)
        pause(startWaitTicks);
    // The test and the change in one step: two uploads never start together.
    int idle = 0;
    if (!incas.compare_exchange_strong(idle, 1)) {
        if (idle > 0)
            printUploadStopped(name());
        ::close(fd);
        return;
    }
    holds_ = true;
    retry = 0;

    const char* dev = product_params.default_name;
    char indexName[64];
    cutCopy(indexName, sizeof indexName, std::string("/") + dev + "_moni.log");
    while (retry.load() < kPasses) {
        if (!parseUrl(paramText(pk::wdav_monidir).c_str())) {
            recordError();
            ++retry;
            continue;
        }
        setCredentials(paramText(pk::wdav_usr).c_str(), paramText(pk::wdav_pwd).c_str());
        if (retry.load() == 0 && paramOn(pk::wdav_monimdir)) {
            char folders[64];
            dayFolder(folders, sizeof folders, true);
            addFolder(folders);
        }
        if (!propfind(base_, int(std::strlen(base_))) && !makePath()) {
            recordError();
            ++retry;
            continue;
        }
        std::string index;
        if (get(indexName, &index))
            number_ = davNextFileNumber(index.data(), int(index.size()), number_);
        char number[16];
        std::snprintf(number, sizeof number, "_%03d.txt", number_);
        cutCopy(remote_, sizeof remote_, std::string("/") + dev + number);
        if (!putRetry(remote_, fd)) {
            recordError();
            ++retry;
            continue;
        }
        char localIndex[64];
        cutCopy(localIndex, sizeof localIndex, std::string("/var/") + dev + "_moni.log");
        const std::string path = sysPath(localIndex);
        writeSupportInfo(path.c_str(), remote_);
        if (!putRetry(path.c_str(), -1))
            recordError();
        else
            clearError();
        retry = 0;
        lastOk = wallNow();
        setState(kFilesWritten);
        break;
    }
    holds_ = false;
    --incas;
    ::close(fd);
}

// ---- backup ----

std::atomic<bool> WebDavBUp::waiting{false};

WebDavBUp::WebDavBUp(int delaySeconds) : WebDav("WebDavBUpBUp"), delay_(delaySeconds)
{
}

WebDavBUp::~WebDavBUp()
{
    // A task ended while it waited (a stop message) waits no more.
    if (holds_) {
        waiting.store(false);
        --incas;
    }
}

bool WebDavBUp::putCertificates()
{
    bool all = true;
    for (int i : {1, 2, 4, 5, 6, 7, 8}) {
        const std::string path = sysPath(certFile[i]);
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && !putRetry(path.c_str(), -1)) {
            all = false;
            break;
        }
    }
    if (all) {
        const std::string pattern = sysPath(certDir) + "/????????.0";
        glob_t g{};
        if (glob(pattern.c_str(), 0, globErr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc && all; ++i)
                all = putRetry(g.gl_pathv[i], -1);
        }
        globfree(&g);
    }
    ::sync();
    return all;
}

bool WebDavBUp::pass()
{
    if (!parseUrl(paramText(pk::wdav_bupdir).c_str()))
        return false;
    setCredentials(paramText(pk::wdav_usr).c_str(), paramText(pk::wdav_pwd).c_str());
    if (paramOn(pk::wdav_bupmdir)) {
        char folder[64];
        dayFolder(folder, sizeof folder, false);
        addFolder(folder);
    }
    if (!propfind(base_, int(std::strlen(base_))) && !makePath())
        return false;
    if (!putRetry(sysPath("/etc/params.dat").c_str(), -1) || !putCertificates())
        return false;
    char info[64];
    cutCopy(info, sizeof info, std::string("/var/") + product_params.default_name + "_BUp.log");
    const std::string path = sysPath(info);
    writeSupportInfo(path.c_str(), nullptr);
    return putRetry(path.c_str(), -1);
}

void WebDavBUp::run()
{
    int idle = 0;
    if (!incas.compare_exchange_strong(idle, 1)) {
        printUploadStopped(name());
        return;
    }
    holds_ = true;
    retry = 0;
    g_backupNow.store(false);
    if (!davUseTls())
        refuseInClear(name(), true);
    while (davUseTls() && retry.load() < kPasses) {
        const int r = retry.load();
        const int delay = r == 0 ? delay_ : r <= 2 ? shortDelay : longDelay;
        const int64_t end = getTicks() + int64_t(delay) * secondTicks;
        // "Export now" ends the wait before a retry.
        waiting.store(true);
        for (int64_t left = end - getTicks(); left > 0 && !g_backupNow.exchange(false); left = end - getTicks())
            pause(left < 100 ? left : 100);
        waiting.store(false);
        // A kept connection has been idle through the wait: a new one.
        disconnect();
        if (pass()) {
            retry = 0;
            lastOk = wallNow();
            setState(kFilesWritten);
            clearError();
            break;
        }
        recordError();
        ++retry;
    }
    holds_ = false;
    --incas;
}

// ---- starts ----

void startWebDavMoni(int index)
{
    WebDavMoni* t = new WebDavMoni(index);
    if (t->start(WebDav::kStack) < 0)
        delete t;
}

bool startWebDavBackup()
{
    if (paramText(pk::wdav_bupdir).empty())
        return false;
    // A backup waiting to retry after a failure tries again now.
    if (WebDavBUp::waiting.load()) {
        g_backupNow.store(true);
        return true;
    }
    if (WebDav::incas.load() != 0)
        return false;
    IFace* face = pif;
    if (!face || !face->isUp())
        return false;
    // Over plain HTTP a backup can only fail: no task (it would fail again
    // after every parameter save); the failure is put on record for the
    // pages and reported once.
    if (!davUseTls()) {
        refuseInClear("WebDavBUpBUp", false);
        return false;
    }
    WebDavBUp* t = new WebDavBUp(10);
    if (t->start(WebDav::kStack) < 0) {
        delete t;
        return false;
    }
    return true;
}

void dailyWebDavBackup()
{
    struct tm tm;
    if (!wallLocalNow(&tm) || tm.tm_year + 1900 <= kFirstClockYear || !paramOn(pk::wdav_bupday))
        return;
    if (tm.tm_mday == g_lastBackupDay.load() || tm.tm_hour != paramInt(pk::wdav_buph))
        return;
    g_lastBackupDay = tm.tm_mday;
    startWebDavBackup();
}

void resetDailyWebDavBackup()
{
    g_lastBackupDay = -1;
}
