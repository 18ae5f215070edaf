// Directory scans without changing the working directory: the directory is
// held open for the scan and the filters and comparators look entries up
// relative to it, so other threads' relative paths stay valid.
#include "applog.h"
#include "dirlist.h"
#include "fileutil.h"
#include "task.h"
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Up to 31 extensions are held; the slot after the last used one carries kExtEnd as its len, which
// is why the table has one extra slot.
constexpr int kExtEntries = 31;
constexpr unsigned char kExtEnd = 255;

struct ExtEntry {
    unsigned char len;
    char text[7];
};

// Empty until addExtension fills it; each release empties it again by marking the first slot, so
// extensions added for one scan do not outlast its release.
ExtEntry g_ext[kExtEntries + 1] = {{kExtEnd, {}}};

// The directory being scanned by this thread (filters get only the entry).
thread_local int t_scanDir = -1;

// The flags are 0, so symbolic links are followed; if no scan is running on this thread, the
// lookup fails.
bool statEntry(const struct dirent* e, struct stat* st)
{
    return t_scanDir >= 0 && fstatat(t_scanDir, e->d_name, st, 0) == 0;
}

bool isDir(const struct dirent* e)
{
    // The type from readdir is used unless it is unknown or a link; a link is judged by its
    // target, so a link to a directory counts as a directory.
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK)
        return e->d_type == DT_DIR;
    struct stat st;
    return statEntry(e, &st) && S_ISDIR(st.st_mode);
}

time_t changeTime(const struct dirent* e)
{
    struct stat st;
    // An entry that cannot be stat'ed gets time 0, so cmpByTime sorts it after the others.
    return statEntry(e, &st) ? st.st_ctime : 0;
}

bool extListed(const char* name)
{
    // Only the text after the last dot counts, compared without case and with exact length:
    // archive.tar.GZ matches gz but not tar.
    const char* dot = std::strrchr(name, '.');
    if (!dot)
        return false;
    const char* ext = dot + 1;
    size_t len = std::strlen(ext);
    for (const ExtEntry* x = g_ext; x->len != kExtEnd; ++x)
        if (x->len == len && strncasecmp(x->text, ext, len) == 0)
            return true;
    return false;
}

void waitTicks(int ticks)
{
    // In a task the wait keeps its messages flowing; an error falls back
    // to a plain sleep so the retry loop never spins.
    if (Task* t = Task::current())
        if (t->wait(ticks) != 0)
            return;
    // Ticks are hundredths of a second: 50 ticks become 0 s and 500000000 ns.
    struct timespec ts = {ticks / 100, (long)(ticks % 100) * 10000000L};
    nanosleep(&ts, nullptr);
}

}  // namespace

bool DirList::addExtension(const char* ext)
{
    // A null ext gets length 8, more than text can hold, so it is refused; text is not terminated,
    // and len marks where it ends.
    size_t len = ext ? std::strlen(ext) : 8;
    if (len > sizeof g_ext[0].text)
        return false;
    for (int i = 0; i < kExtEntries; ++i) {
        if (g_ext[i].len != kExtEnd)
            continue;
        g_ext[i].len = (unsigned char)len;
        std::memcpy(g_ext[i].text, ext, len);
        // Moves the end mark one slot on; when i is 30 it lands in the spare slot 31.
        g_ext[i + 1].len = kExtEnd;
        return true;
    }
    return false;
}

int DirList::scan(const char* path, Compare cmp)
{
    // A count_ below 0 means no scan result is held; any earlier result and lock are released
    // first.
    if (count_ >= 0 || locked_)
        release();
    if (mutex_) {
        int r;
        // Retries every half second until the mutex is free, logging each failed try; the lock
        // stays held after scan returns, until release.
        while ((r = pthread_mutex_trylock(mutex_)) != 0) {
            errno = r;
            LOGF_ERROR("utils", kLogStderr, "Param lock Mutex:: %s", std::strerror(errno));
            waitTicks(50);
        }
        locked_ = true;
    }
    count_ = 0;
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    // The previous value is put back afterwards, so an earlier scan directory of this thread is
    // restored.
    int outer = t_scanDir;
    t_scanDir = dir;
    // The filter and cmp both run inside this call, while t_scanDir is set; once dir is closed
    // they could no longer stat entries.
    int n = scandirat(dir, ".", &entries_, filter_, cmp);
    t_scanDir = outer;
    close(dir);
    // A failed scan, like a missing directory, returns 0 with count_ at 0, exactly as an empty
    // directory does.
    if (n < 0) {
        entries_ = nullptr;
        return 0;
    }
    count_ = n;
    return n;
}

void DirList::release()
{
    if (entries_) {
        for (int i = 0; i < count_; ++i)
            std::free(entries_[i]);
        std::free(entries_);
        entries_ = nullptr;
    }
    count_ = -1;
    // Emptying the extension list here means every scan that filters by extension must add its
    // extensions again.
    g_ext[0].len = kExtEnd;
    if (locked_) {
        locked_ = false;
        int r = pthread_mutex_unlock(mutex_);
        if (r != 0) {
            errno = r;
            LOGF_ERROR("utils", kLogStderr, "Param unlock Mutex:: %s", std::strerror(errno));
        }
    }
}

bool DirList::removeAll(const char* path, bool onlyEmpty)
{
    // Entries are unlinked in the order scanDirsFirst gives; with onlyEmpty, only entries whose
    // fileSize is below 1 are removed, which means empty files or vanished ones, while directories
    // report 1 and stay.
    int n = scanDirsFirst(path);
    if (n <= 0) {
        release();
        return false;
    }
    for (int i = 0; i < n; ++i) {
        std::string full = std::string(path) + "/" + entries_[i]->d_name;
        if (!onlyEmpty || fileSize(full.c_str(), nullptr, 0, nullptr) < 1)
            unlink(full.c_str());
    }
    release();
    return true;
}

const char* DirList::name(int i) const
{
    return (i >= 0 && i < count_ && entries_) ? entries_[i]->d_name : nullptr;
}

int DirList::cmpDirsFirst(const struct dirent** a, const struct dirent** b)
{
    bool da = isDir(*a);
    bool db = isDir(*b);
    if (da != db)
        return da ? -1 : 1;
    return alphasort(a, b);
}

int DirList::cmpByTime(const struct dirent** a, const struct dirent** b)
{
    time_t ta = changeTime(*a);
    time_t tb = changeTime(*b);
    // Newest change time first.
    return ta > tb ? -1 : (ta < tb ? 1 : 0);
}

int DirList::noPreDot(const struct dirent* e)
{
    return e->d_name[0] != '.';
}

int DirList::dirFilter(const struct dirent* e)
{
    return e->d_name[0] != '.' && isDir(e);
}

int DirList::fileFilter(const struct dirent* e)
{
    return e->d_name[0] != '.' && !isDir(e);
}

// Unlike the other filters, this one does not exclude names starting with a dot.
int DirList::extFilter(const struct dirent* e)
{
    return !isDir(e) && extListed(e->d_name);
}

int DirList::dirOrExtFilter(const struct dirent* e)
{
    return dirFilter(e) || extFilter(e);
}
