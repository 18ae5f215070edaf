// The monitoring log views and the log cleanup.
#include "answer.h"
#include "applog.h"
#include "catalogue.h"
#include "custom.h"
#include "dirlist.h"
#include "htmlstrm.h"
#include "http_request.h"
#include "info_pages.h"
#include "moni.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "ticks.h"
#include "timetext.h"
#include "version.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Guards the log directory between the listing in html_sendlog and the cleanup in txt_monilog,
// which hands it to DirList, so the listing is not taken while files are being removed.
pthread_mutex_t g_logListMutex = PTHREAD_MUTEX_INITIALIZER;

// One entry of a listing: the file's name within its directory, its modification time and its size
// in bytes, all from one stat call.
struct LogFile {
    std::string name;
    time_t mtime;
    off_t size;
};

// The log files of dir, newest first; empty ones and (csvOnly) others than
// ".csv" left out.
std::vector<LogFile> logFiles(const std::string& dir, bool csvOnly)
{
    std::vector<LogFile> files;
    // A directory that cannot be opened yields an empty list, so the page shows its header only.
    DIR* d = opendir(dir.c_str());
    if (!d)
        return files;
    while (struct dirent* e = readdir(d)) {
        // Skips ".", ".." and hidden files alike.
        if (e->d_name[0] == '.')
            continue;
        const std::string name = e->d_name;
        if (csvOnly && (name.size() < 4 || name.compare(name.size() - 4, 4, ".csv") != 0))
            continue;
        struct stat st;
        // stat follows links; anything that is not a regular file, and every file of zero bytes,
        // is dropped.
        if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            continue;
        files.push_back({name, st.st_mtime, st.st_size});
    }
    closedir(d);
    // Equal times fall back to the name, descending, so the order does not change between views:
    // two files of the same second named "a.csv" and "b.csv" list "b.csv" first.
    std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.name > b.name;
    });
    return files;
}

void html_sendlog(HtmlStreamer* st, const char* title, const char* dir)
{
    // The cast requires every caller's streamer to be an HtmlPathStreamer. A null or empty path
    // selects the HTML view and any other path the plain text view; txt_monilog creates its
    // streamer with path "", so its view is HTML.
    HtmlPathStreamer* s = static_cast<HtmlPathStreamer*>(st);
    const bool html = !s->path || !*s->path;
    LOGF_INFO("jvd", kLogConsole, "%s ...", title);
    // The header: title, names, address, uptime, serial number and versions,
    // the local time once the clock is set.
    s->printf("%s %s %s ", html ? "<h4> " : "", title, product_params.default_name);
    s->printf("%s %s %s\n", html ? "<font color=\"darkblue\">" : "", product_params.product_name,
              html ? "</font></h4>\n" : "");
    char up[64];
    uptimeText(getTicks(), up, true);
    s->printf(" %s alive:%s ", paramText(pk::ip_addr).c_str(), up);
    if (html)
        s->printf("<br>\n");
    s->printf(" SN:%03d%04d%02d%05d HW:%d.%d SW:%s\n", int(product_params.hw_project), int(product_params.year),
              int(product_params.month), int(product_params.serial_no), int(product_params.hw_major),
              int(product_params.hw_minor), NqzpSystemParams::sys_version_str);
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    if (t.tm_year + 1900 >= 2016) {
        if (html)
            s->printf("<br>\n    ");
        s->printf(" %02d.%02d.%04d %02d:%02d:%02d  %-30s\n", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                  t.tm_min, t.tm_sec, paramText(pk::ntp_tzone).c_str());
    }
    const std::string rule(32, '=');
    s->printf(html ? "<br>%s<p>\n" : "\n%s\n\n", rule.c_str());
    // The log files, newest first.
    const std::string path = sysPath(dir);
    // Only the system monitoring directory is filtered to ".csv" files, and the title text selects
    // this, so changing that title also changes the filter.
    const bool csvOnly = std::strcmp(title, "System Monitoring") == 0;
    // The lock covers the directory scan only; the files are opened after it is released, so a
    // file removed in between shows the "can't open" line instead of its text.
    pthread_mutex_lock(&g_logListMutex);
    const std::vector<LogFile> files = logFiles(path, csvOnly);
    pthread_mutex_unlock(&g_logListMutex);
    for (const LogFile& lf : files) {
        char when[64] = "";
        struct tm mt;
        localtime_r(&lf.mtime, &mt);
        std::strftime(when, sizeof when, "%Y-%m-%d %T%z", &mt);
        // Rounds to the nearest kilobyte: 1536 bytes give (1536 + 512) / 1024 = 2, and 511 bytes
        // give 0.
        const int kb = int((lf.size + 512) / 1024);
        if (html)
            s->printf("\t %s %dKb<hr>\n<pre><code>", when, kb);
        else
            s->printf("\n=== <%s> date:%s size:%dKb \n\n", lf.name.c_str(), when, kb);
        const std::string full = path + "/" + lf.name;
        const int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            LOGF_ERROR("jvd", kLogConsole, "open of %s failed, reason: %s", full.c_str(),
                       std::strerror(errno));
            s->printf("\n\nsorry, can't open %s, reason: %s\n\n", lf.name.c_str(), std::strerror(errno));
        } else {
            char buf[512];
            ssize_t n;
            // Reads in 512-byte chunks; in the HTML view each '<' and '>' becomes its entity, so
            // log text cannot open tags inside the pre block.
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                bool ok = true;
                if (html) {
                    std::string out;
                    for (ssize_t i = 0; i < n; ++i) {
                        if (buf[i] == '<')
                            out += "&lt;";
                        else if (buf[i] == '>')
                            out += "&gt;";
                        else
                            out += buf[i];
                    }
                    ok = s->write(out.data(), int(out.size()));
                } else {
                    ok = s->write(buf, int(n));
                }
                // A failed write ends only this file; the loop still closes it and goes on with
                // the next file and the closing tags.
                if (!ok) {
                    LOGF_ERROR("jvd", kLogConsole, "%s stream write error!?", "html_sendlog");
                    break;
                }
            }
            close(fd);
        }
        if (html)
            s->printf("</code></pre><hr>");
    }
    LOGF_INFO("jvd", kLogConsole, "%s done", "html_sendlog");
}

}  // namespace

void html_monilog(HtmlStreamer* s)
{
    html_sendlog(s, "Monitoring", "/var/moni/monitor");
}

void html_sysmon(HtmlStreamer* s)
{
    html_sendlog(s, "System Monitoring", "/var/moni/sys");
}

int txt_monilog(HttpRequest* req, PageEntry*)
{
    const char* action = req->formValue("action");
    // Without an action the answer is a streamed HTML page: the attachment name is dropped, the
    // MIME type is forced, and the launched streamer calls html_monilog.
    if (!action) {
        std::free(req->attachmentName);
        req->attachmentName = nullptr;
        req->mimeOverride = "text/html";
        HtmlPathStreamer* s = new HtmlPathStreamer("MoniLog", "");
        s->callback = html_monilog;
        return s->launch();
    }
    // Any other action, or a log that is not ready, gets result 1 and nothing is removed.
    if (std::strcmp(action, "cleanup") != 0 || !monilog.ready.load())
        return 1;
    {
        // The block ends the DirList before the count is reset and a new file is opened.
        DirList list(&g_logListMutex, DirList::noPreDot);
        list.removeAll(sysPath("/var/moni/monitor").c_str(), false);
    }
    // The message count is reset under the log's lock; if the lock fails, the count stays as it
    // was.
    if (pthread_mutex_lock(&moniMutex) == 0) {
        monilog.messages = 0;
        pthread_mutex_unlock(&moniMutex);
    }
    // A fresh log file is opened so monitoring goes on writing after its files were deleted.
    if (!monilog.newFile())
        LOGF_ERROR("jvd", kLogConsole, "*** ERROR can not open/create USB DEBUG file?! ***");
    // The waiting page leads back to the monitoring page after a refresh delay of 4.
    req->refreshDelay = 4;
    req->refreshPath = "/device/monitor.html";
    return wait_page(custom, req,
                     getmuText(paramOn(pk::monitoring) ? "All logs are deleted, monitoring is still active."
                                                     : "All logs are deleted."));
}
