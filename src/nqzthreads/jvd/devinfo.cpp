// "/info/dev": the versions of the program and what it is built on, the
// task counters, the page and variable buffer high-water marks, and the
// flash partitions with the file systems the device writes to.
#include "custom.h"
#include "encode.h"
#include "htmlstrm.h"
#include "http_request.h"
#include "info_pages.h"
#include "paths.h"
#include "product.h"
#include "task.h"
#include "version.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// The table path of a page index, "illegal index?!" when there is none.
const char* pagePath(int index)
{
    PageEntry* row = index >= 0 && custom ? custom->row(index) : nullptr;
    return row && row->path ? row->path : "illegal index?!";
}

void statisticsRow(HtmlStreamer* s, const char* name, int used, int size, int left, int page)
{
    s->printf("<tr><th> %s <td> %d <td> %d <td> %d <td> %s </tr>\n", name, used, size, left, pagePath(page));
}

// One partition row: the file system's figures of mount (an appliance
// path; null: none), or the mount point and why they could not be read.
void partitionRow(HtmlStreamer* s, const char* name, unsigned sizeKB, const char* mount)
{
    // The partition names come from the identity file.
    char shown[6 * 64 + 1];
    htmlAttrEscape(name, shown, int(sizeof shown));
    s->printf("<tr><td> %s <td> %u <td> %s ", shown, sizeKB, mount ? mount : "");
    if (!mount) {
        s->printf("<td> 0 <td> 0 <td> 0 </tr>\n");
        return;
    }
    struct statvfs fs;
    if (statvfs(sysPath(mount).c_str(), &fs) != 0) {
        s->printf("<td colspan=\"3\"> %s: %s </tr>\n", mount, std::strerror(errno));
        return;
    }
    const unsigned long long unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    const unsigned long long total = fs.f_blocks * unit / 1024;
    const unsigned long long free = fs.f_bavail * unit / 1024;
    const unsigned long long used = (fs.f_blocks - fs.f_bfree) * unit / 1024;
    s->printf("<td> %llu <td> %llu <td> %llu </tr>\n", total, used, free);
}

}  // namespace

void dev_info_page(HtmlStreamer* s)
{
    using P = NqzpSystemParams;
    const struct {
        const char* name;
        const char* text;
        uint32_t number;
    } versions[] = {
        {"Sys", P::sys_version_str, P::sys_version},
        {"Nqz Init", P::nqzinit_version_str, P::nqzinit_version},
        {"Nqz Threads", P::nqzthreads_version_str, P::nqzthreads_version},
        {"Linux", P::linux_version_str, P::linux_version},
        {"Libnqz", P::libnqz_version_str, P::libnqz_version},
        {"OpenSSL", P::openssl_version_str, P::openssl_version},
        {"SNMP", P::snmp_version_str, P::snmp_version},
        {"Wpa Supplicant", P::wpa_version_str, P::wpa_version},
    };
    s->printf("<H3> General version information </H3>\n");
    s->printf("<table class=\"striped\"><tbody>\n");
    for (const auto& v : versions)
        s->printf("<tr><th> %s <td> %s <td> 0x%08x </tr>\n", v.name, v.text, unsigned(v.number));
    char created[64] = "";
    const time_t t = time_t(P::creation_time);
    struct tm tm;
    if (localtime_r(&t, &tm))
        std::strftime(created, sizeof created, "%Y-%m-%d %T%z", &tm);
    s->printf("<tr><th> Creation <td> %s <td> </tr>\n", created);
    s->printf("</tbody></table>\n");

    s->printf("<H5> Tasks: alive:%d overRun:%d</H5>\n", Task::tasksAlive.load(), Task::tasksOverR.load());

    s->printf("<H3> Device statistics </H3>\n");
    s->printf("<table class=\"striped\"><tbody>\n");
    s->printf("<tr><th> Web pages <th> Size <th> Limit <th> Left <th> URL </tr>\n");
    statisticsRow(s, "Max PageSize", HttpRequest::MAX_PAGE_USED.load(), HttpRequest::MAX_PAGE_SIZE.load(),
                  HttpRequest::MAX_PAGE_LEFT.load(), HttpRequest::MAX_PAGE_PAGE.load());
    statisticsRow(s, "Min PageLeft", HttpRequest::MINFREE_PAGE_USED.load(), HttpRequest::MINFREE_PAGE_SIZE.load(),
                  HttpRequest::MINFREE_PAGE_LEFT.load(), HttpRequest::MINFREE_PAGE_PAGE.load());
    const int vUsed = HttpRequest::MAX_VBUFFER_USED.load();
    const int vSize = HttpRequest::MAX_VBUFFER_SIZE.load();
    statisticsRow(s, "Max VBuffer", vUsed, vSize, vSize - vUsed, HttpRequest::MAX_VBUFFER_PAGE.load());
    s->printf("</tbody></table>\n");

    static const char* const kFlashMounts[4] = {"/flash", "/etc", nullptr, nullptr};
    s->printf("<table class=\"striped\"><tbody>\n");
    s->printf("<tr><th> Name <th> Size Kb <th> Mount point <th> Total Kb <th> Used Kb <th> Free Kb </tr>\n");
    for (int n = 0; n < 4; ++n) {
        char name[64] = "";
        uint32_t sizeKB = 0;
        if (!mtdPartition(n, &sizeKB, name, sizeof name)) {
            name[0] = 0;
            sizeKB = 0;
        }
        partitionRow(s, name, sizeKB, kFlashMounts[n]);
    }
    partitionRow(s, "RomFS", 0, "/romfs");
    partitionRow(s, "Monitor", 0, "/var/moni");
    s->printf("</tbody></table>\n");
}
