// The monitoring-log mail: one finished file, or all of them.
#include "dirlist.h"
#include "mail_subject.h"
#include "mail_text.h"
#include "moni.h"
#include "notify_task.h"
#include "param_access.h"
#include "paths.h"
#include "supportinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Upper bound in bytes (4 << 20, that is 4194304) on the log files put into one all-files mail;
// allFilesBody reserves the banner room on top of it.
int Notify::moniAllLimit = 4 << 20;

namespace {

// Handed to the DirList that logFiles uses to scan the monitoring directory.
pthread_mutex_t g_moniListMutex = PTHREAD_MUTEX_INITIALIZER;
constexpr int kBannerRoom = 4096;

// Appends up to the buffer's room from fd.
void readInto(ioBuffer& b, int fd)
{
    for (;;) {
        // One byte stays free for the zero written after each read. Example: capacity 100, data at
        // base and length 90 give room 9.
        const int room = b.capacity - int(b.data - b.base) - b.length - 1;
        if (room <= 0)
            return;
        // Stops at end of file, on a read error or when the buffer is full; whatever was read up
        // to then stays in the body.
        const ssize_t n = ::read(fd, b.data + b.length, size_t(room));
        if (n <= 0)
            return;
        b.length += int(n);
        b.data[b.length] = 0;
    }
}

struct LogFile {
    std::string path, name;
    struct timespec changed;
    off_t size;
};

// A monitoring log file's name: "<default name>_NN.log", NN the file's
// index 00..10, whatever the length of the default name.
bool isLogFileName(const char* name)
{
    // Example: "moni_03.log" has length 11, so the tail "_03.log" starts at offset 4. A bare
    // "_03.log" is refused because at least one character must come before the tail.
    const size_t len = std::strlen(name);
    constexpr size_t kTail = 7;  // "_NN.log"
    if (len <= kTail)
        return false;
    const char* t = name + len - kTail;
    if (t[0] != '_' || !std::isdigit(static_cast<unsigned char>(t[1])) ||
        !std::isdigit(static_cast<unsigned char>(t[2])) || std::strcmp(t + 3, ".log") != 0)
        return false;
    return (t[1] - '0') * 10 + (t[2] - '0') < MoniLog::kFiles;
}

// The finished log files, oldest first (by change time, then name).
std::vector<LogFile> logFiles(bool* sizeFailed)
{
    std::vector<LogFile> out;
    *sizeFailed = false;
    const std::string dir = sysPath("/var/moni/monitor");
    DirList list(&g_moniListMutex, DirList::noPreDot);
    const int n = list.scanByTime(dir.c_str());
    for (int i = 0; i < n; ++i) {
        const char* name = list.name(i);
        if (!isLogFileName(name))
            continue;
        LogFile f{dir + "/" + name, name, {}, 0};
        struct stat st;
        // A failed stat ends the scan and sets *sizeFailed; the files gathered so far are still
        // sorted and returned, and allFilesBody then drops them.
        if (stat(f.path.c_str(), &st) != 0) {
            *sizeFailed = true;
            break;
        }
        f.changed = st.st_ctim;
        f.size = st.st_size;
        out.push_back(f);
    }
    list.release();
    // Sorted here so that the order does not depend on how scanByTime ordered the names; equal
    // change times fall back to the name.
    std::sort(out.begin(), out.end(), [](const LogFile& a, const LogFile& b) {
        if (a.changed.tv_sec != b.changed.tv_sec)
            return a.changed.tv_sec < b.changed.tv_sec;
        if (a.changed.tv_nsec != b.changed.tv_nsec)
            return a.changed.tv_nsec < b.changed.tv_nsec;
        return a.name < b.name;
    });
    return out;
}

void allFilesBody(ioBuffer& body)
{
    bool sizeFailed = false;
    std::vector<LogFile> files = logFiles(&sizeFailed);
    if (sizeFailed) {
        // Only the banner goes out when a size is unknown.
        if (!body.reserve(kBannerRoom - 1))
            return;
        writeInfoBanner(body, "Monitor");
        return;
    }
    // The newest files that fit the limit; the older ones are named.
    size_t first = files.size();
    int64_t total = 0;
    // Walks from the newest file backwards while the sum still fits. Example with a limit of 4 MiB
    // and sizes of 3, 1 and 2 MiB, oldest first: 2 gives 2, 1 gives 3, 3 would give 6, so first is
    // 1 and the 3-MiB file is named as left out.
    while (first > 0 && total + files[first - 1].size <= Notify::moniAllLimit) {
        total += files[first - 1].size;
        --first;
    }
    // total is at most moniAllLimit, so the int cast fits. A file that grew after its stat is cut
    // off by readInto at the buffer's capacity.
    if (!body.reserve(int(total) + kBannerRoom))
        return;
    writeInfoBanner(body, "Monitor");
    if (first > 0) {
        std::string left = "\r\nLeft out (mail size limit):";
        for (size_t i = 0; i < first; ++i)
            left += " " + files[i].name;
        left += "\r\n\r\n";
        // Goes through "%s" so that a percent sign in a file name is not read as a directive.
        body.printf("%s", left.c_str());
    }
    for (size_t i = first; i < files.size(); ++i) {
        const int fd = open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
        // A file that cannot be opened now is skipped with no mention in the mail.
        if (fd < 0)
            continue;
        readInto(body, fd);
        close(fd);
    }
}

// False when the file does not exist (no mail then).
bool oneFileBody(ioBuffer& body, int index)
{
    char path[512];
    MoniLog::fileName(index, path, sizeof path);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    // Any open failure other than a missing file returns true, so a mail still goes out without
    // banner or file text.
    if (fd < 0)
        return errno != ENOENT;
    struct stat st;
    // When fstat or the reservation fails, nothing is written, and the result is still true.
    if (fstat(fd, &st) == 0 && body.reserve(int(st.st_size) + kBannerRoom)) {
        writeInfoBanner(body, "Monitor");
        readInto(body, fd);
    }
    close(fd);
    return true;
}

}  // namespace

bool Notify::sendMoniLog(int index)
{
    const std::string to = paramText(pk::monimailto);
    // A negative index asks for all finished files; an index above 10 and an empty recipient send
    // nothing.
    if (to.empty() || index > 10)
        return false;
    const char* recipients[2] = {to.c_str(), nullptr};
    char subjectText[256];
    expandSubject("Monitor", paramText(pk::monimailsub).c_str(), subjectText, int(sizeof subjectText), true);
    ioBuffer subj;
    // The subject buffer points at the local array and lives only for this call.
    subj.base = subj.data = subjectText;
    subj.capacity = int(sizeof subjectText);
    subj.length = int(std::strlen(subjectText));

    ioBuffer body;
    if (index < 0) {
        allFilesBody(body);
    } else if (!oneFileBody(body, index)) {
        // A file that was never written (the first start hands over the
        // index before the first one): nothing to mail.
        return false;
    }
    const bool ok = send(recipients, subj, body);
    // Each attempt counts in either MoniLog::mailOk or MoniLog::mailKo.
    ++(ok ? MoniLog::mailOk : MoniLog::mailKo);
    body.release();
    return ok;
}
