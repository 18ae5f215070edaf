// Library: platform.
// One directory scan, held under a mutex shared by every user of the same
// kind of directory until release(). Paths are file-system paths (sysPath
// forms); the working directory is never changed.
#pragma once
#include <dirent.h>
#include <pthread.h>

class DirList {
public:
    using Filter = int (*)(const struct dirent*);
    using Compare = int (*)(const struct dirent**, const struct dirent**);

    DirList(pthread_mutex_t* mutex, Filter filter) : mutex_(mutex), filter_(filter) {}
    ~DirList() { release(); }
    DirList(const DirList&) = delete;
    DirList& operator=(const DirList&) = delete;

    // Scans path (releasing a previous scan of this list first) and keeps the
    // mutex until release(). Returns the number of entries, 0 when none.
    int scan(const char* path, Compare cmp);
    int scanDirsFirst(const char* path) { return scan(path, cmpDirsFirst); }
    int scanByTime(const char* path) { return scan(path, cmpByTime); }
    // Frees the entries, empties the extension table and unlocks the mutex.
    void release();
    // Removes every entry of path (only empty files with onlyEmpty). False
    // when the scan found nothing.
    bool removeAll(const char* path, bool onlyEmpty);
    // Name of entry i, null out of range.
    const char* name(int i) const;
    int count() const { return count_; }
    void setFilter(Filter f) { filter_ = f; }

    // Directories first, then by name; newest status change first.
    static int cmpDirsFirst(const struct dirent** a, const struct dirent** b);
    static int cmpByTime(const struct dirent** a, const struct dirent** b);

    // Filters: no leading '.'; directories; other entries; files whose
    // extension is in the extension table; directories or such files.
    static int noPreDot(const struct dirent* e);
    static int dirFilter(const struct dirent* e);
    static int fileFilter(const struct dirent* e);
    static int extFilter(const struct dirent* e);
    static int dirOrExtFilter(const struct dirent* e);

    // Adds to the extension table (31 entries) that extFilter consults; fill
    // it before the scan, release() empties it. False when the table is full
    // or ext is longer than 7 characters.
    static bool addExtension(const char* ext);

private:
    struct dirent** entries_ = nullptr;
    int count_ = -1;
    pthread_mutex_t* mutex_;
    bool locked_ = false;
    Filter filter_;
};
