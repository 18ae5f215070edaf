#include "applog.h"
#include "fileutil.h"
#include "login_guard.h"
#include "param_effects.h"
#include "paths.h"
#include "param_refusal.h"
#include "ptable.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
const char kParamFile[] = "/etc/params.dat";
const char kSdCopy[] = "/var/slot1/params.dat";
const char kSdOld[] = "/var/slot1/params.bup";
constexpr uint32_t kSdFeature = 0x200000;

bool on(Param* p)
{
    return p && p->isOn();
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Longest line kept; the rest of a longer line is skipped, never read as a
// line of its own.
constexpr size_t kLineMax = 319;

// Reads one line into line (kLineMax + 1 bytes, terminated, without its
// end): LF, CR LF and CR alone end a line. A UTF-8 byte-order mark at the
// start of the file is skipped. False at the end of the file.
bool readLine(FILE* f, char* line, size_t* len, bool* hasNul, bool first)
{
    *len = 0;
    *hasNul = false;
    int c = getc(f);
    if (c == EOF)
        return false;
    if (first && c == 0xEF) {
        int c2 = getc(f);
        int c3 = c2 == 0xBB ? getc(f) : EOF;
        if (c2 == 0xBB && c3 == 0xBF) {
            c = getc(f);
        } else {
            // Not a mark: the bytes are the line's own.
            line[(*len)++] = char(0xEF);
            if (c2 != EOF) {
                c = c2;
                if (c2 == 0xBB) {
                    line[(*len)++] = char(0xBB);
                    c = c3;
                }
            } else {
                c = EOF;
            }
        }
    }
    for (; c != EOF; c = getc(f)) {
        if (c == '\n')
            break;
        if (c == '\r') {
            int next = getc(f);
            if (next != '\n' && next != EOF)
                ungetc(next, f);
            break;
        }
        if (c == 0)
            *hasNul = true;
        if (*len < kLineMax)
            line[(*len)++] = char(c);
    }
    line[*len] = 0;
    return true;
}
}  // namespace

int PTable::save(const char* path)
{
    std::lock_guard<std::mutex> l(mtx_);
    return saveLocked(path);
}

int PTable::saveLocked(const char* path)
{
    if (resetPending_) {
        // The file was removed for factory defaults: writing it back now
        // would silently undo the reset.
        LOGF_ERROR("params", kLogConsole, "PTable: reset pending, %s not written", path);
        return 0;
    }
    ParamEffects& e = fx();
    size_t width = 0;
    for (Param* p : items_)
        if (!(p->getFlags() & (PF_HIDDEN | PF_VOLATILE)))
            width = std::max(width, std::strlen(p->name));
    char* buf = nullptr;
    size_t len = 0;
    FILE* m = open_memstream(&buf, &len);
    if (!m)
        return -1;
    for (Param* p : items_) {
        if (p->getFlags() & (PF_HIDDEN | PF_VOLATILE))
            continue;
        fprintf(m, " %*s = ", int(width), p->name);
        p->print(m);
        fputc('\n', m);
    }
    fclose(m);
    std::string text(buf, len);
    free(buf);

    if (!replaceFile(sysPath(path).c_str(), text.data(), text.size())) {
        // The old file stays whole; the table stays marked so that the
        // next commit tries again.
        int err = errno;
        savePending_ = true;
        char line[512];
        snprintf(line, sizeof line, "Parameter: saving %s failed (%s), the changes are not stored yet.", path,
                 strerror(err));
        LOGF_INFO("params", kLogConsole, "%s", line);
        if (logging(1))
            e.log(1, __LINE__, line);
        return -1;
    }
    savePending_ = false;

    if (mailBackupDue_ && std::strcmp(path, "/etc/params.dat") == 0) {
        // The backup mail carries the file as saved, this change included.
        mailBackupDue_ = false;
        int fd = e.tempFile();
        if (fd >= 0 && (!e.copyFileToFd(sysPath(path).c_str(), fd) || !e.postBackup(fd)))
            close(fd);
    }

    if (on(refs_.wdav_bupauto))
        e.startWebDavBackup();

    long features = refs_.sw_features ? std::strtol(refs_.sw_features->stored().c_str(), nullptr, 10) : 0;
    if (!(features & kSdFeature) || !on(refs_.autoSync))
        return 0;

    char line[512];
    bool copied = false;
    int copyErrno = 0;
    bool writable = e.onWritableCard([&] {
        copied = replaceFile(sysPath(kSdCopy).c_str(), text.data(), text.size());
        copyErrno = errno;
        if (copied) {
            e.writeSupportInfo("/var/slot1");
            e.syncAll();
        }
    });
    if (writable) {
        if (!copied) {
            errno = copyErrno;
            if (on(refs_.monitoring)) {
                snprintf(line, sizeof line, "Parameter: backup to SD card failed. Cannot open %s (%s).",
                         kSdCopy, strerror(errno));
                e.log(5, 652, line);
            }
            return -1;
        }
        if (logging(4)) {
            snprintf(line, sizeof line, "Parameter: backup to SD card successful (%s).", kSdCopy);
            e.log(4, 670, line);
        }
    } else if (on(refs_.monitoring)) {
        snprintf(line, sizeof line, " Parameter: backup to SD card to %s failed (%s).", kSdCopy,
                 strerror(ENOMEDIUM));
        e.log(5, 674, line);
    }
    return 0;
}

int ipVlanAddressRow(const char* key)
{
    if (!key)
        return 0;
    for (const FamilyKey* f : {static_cast<const FamilyKey*>(&pk::ipvlan_addr_),
                               static_cast<const FamilyKey*>(&pk::ipvlan_router_)}) {
        const size_t n = std::strlen(f->key);
        if (std::strncmp(key, f->key, n) == 0 && key[n] >= '1' && key[n] <= '9')
            return std::atoi(key + n);
    }
    return 0;
}

bool PTable::keepIpVlanRowOff(int row)
{
    // Only a row switched on since the last commit (by the same file or
    // mail): a row running with its old address keeps it.
    Param* rowOn = ref(pk::ipvlan_on_, row);
    if (!rowOn || rowOn->isOff() || !rowOn->isChanged())
        return false;
    rowOn->setFromString("off");
    char text[160];
    snprintf(text, sizeof text,
             "Parameter: IP-VLAN row %d has an address that does not parse; the row stays off.",
             row);
    LOGF_ERROR("params", kLogConsole, "%s", text);
    if (logging(1))
        fx().log(1, __LINE__, text);
    return true;
}

int PTable::read(FILE* f, bool upload, ParamReadReport* report)
{
    LoginGuard guard(*this, upload ? "uploaded parameter file" : "parameter file");
    const int result = readLines(f, upload, report);
    const LoginGuard::Outcome outcome = guard.settle();
    if (report)
        report->loginGuarded = outcome;
    return result;
}

int PTable::readLines(FILE* f, bool upload, ParamReadReport* report)
{
    if (!f)
        return 0;
    // The lines are taken first and applied after, so that an upload
    // refused whole changes nothing.
    struct Line {
        Param* p;
        std::string value;
    };
    std::vector<Line> lines;
    char line[kLineMax + 1];
    bool first = true;
    size_t len;
    bool hasNul;
    while (readLine(f, line, &len, &hasNul, first)) {
        first = false;
        // A NUL would cut the value short: the line is refused whole.
        if (hasNul)
            continue;
        if (len < 4)
            continue;
        char* k = line;
        while (isBlank(*k))
            ++k;
        char* kend = k;
        while (*kend && *kend != '=' && !isBlank(*kend))
            ++kend;
        char* eq = std::strchr(kend, '=');
        if (!eq)
            continue;
        char* v = eq + 1;
        while (isBlank(*v))
            ++v;
        char* vend = line + len;
        while (vend > v && isBlank(vend[-1]))
            --vend;
        size_t klen = size_t(kend - k);
        Param* p = find(k, klen);
        if (!p && klen >= 7 && klen <= 32) {
            // Keys of older files.
            char legacy[64];
            if (!std::strncmp(k, "ip4vlan", 7))
                snprintf(legacy, sizeof legacy, "ipvlan%.*s", int(klen - 7), k + 7);
            else if (!std::strncmp(kend - 5, "_gate", 5))
                snprintf(legacy, sizeof legacy, "%.*s_router", int(klen - 5), k);
            else
                legacy[0] = 0;
            if (legacy[0])
                p = find(legacy);
        }
        if (!p)
            continue;
        std::string value(v, size_t(vend - v));
        // Before the time-zone list's headings became labels, choosing one
        // stored "optgroup", which left the clock on UTC: such a file keeps
        // meaning UTC.
        if (value == "optgroup" && p == ref(pk::ntp_tzone))
            value = "GMT";
        lines.push_back({p, std::move(value)});
    }

    // Rows whose address or router does not parse (an empty one is left
    // to the parameter, as on the page).
    std::vector<int> badRows;
    for (const Line& l : lines) {
        const int row = ipVlanAddressRow(l.p->name);
        if (row && !l.value.empty() && !l.p->check(l.value.c_str())) {
            badRows.push_back(row);
            if (upload) {
                if (report) {
                    report->refusedWhole = true;
                    report->refused.push_back({l.p->name, paramRefusal(l.p, l.value.c_str())});
                }
            }
        }
    }
    if (upload && !badRows.empty())
        return 0;

    int result = 0;
    for (const Line& l : lines) {
        Param* p = l.p;
        // The file holds the crypt form itself; an upload holds a password.
        bool unhash = !upload && (p->getFlags() & PF_HASHED);
        if (unhash)
            p->removeFlags(PF_HASHED);
        if (p->setFromString(l.value.c_str(), int(l.value.size())))
            result = 1;
        else if (report) {
            const ParamRefusal why = paramRefusal(p, l.value.c_str());
            if (why.why != Refusal::None)
                report->refused.push_back({p->name, why});
        }
        if (unhash)
            p->addFlags(PF_HASHED);
    }

    // A stored file with such a row: the row stays off rather than come up
    // with the address it had before, or none.
    for (int row : badRows)
        keepIpVlanRowOff(row);
    return result;
}

int PTable::load(const char* path)
{
    // The file and the session-key rule are one batch for the guard.
    LoginGuard guard(*this, "parameter file");
    int result = 0;
    FILE* f = fopen(sysPath(path).c_str(), "r");
    if (f) {
        fileLoaded_ = true;
        result = readLines(f, false, nullptr);
        fclose(f);
    }
    Param* sessKeys = refs_.sessKeys;
    Param* anyName = refs_.any_name;
    if (sessKeys && anyName && !sessKeys->isOn() && anyName->stored() == "lampglow") {
        sessKeys->set("on", -1);
        anyName->setFromString("User");
    }
    guard.settle();
    return result;
}

int PTable::loadFd(int* fd, ParamReadReport* report)
{
    if (!fd)
        return -1;
    int d = *fd;
    *fd = -1;
    if (d < 0)
        return -1;
    FILE* f = fdopen(d, "r");
    if (!f) {
        close(d);
        return -1;
    }
    int result = read(f, true, report);
    fclose(f);
    return result;
}

int PTable::reset()
{
    ParamEffects& e = fx();
    int removed = 0;
    {
        std::lock_guard<std::mutex> l(mtx_);
        removed = unlink(sysPath(kParamFile).c_str()) == 0 ? 1 : 0;
        resetPending_ = true;
        if (logging(4))
            e.log(4, 798, "Parameter: reset to default values successful.");
        // The card's copy holds every password of the old settings: it
        // goes, with the one an earlier reset set aside.
        if (on(refs_.autoSync)) {
            e.onWritableCard([&] {
                unlink(sysPath(kSdCopy).c_str());
                unlink(sysPath(kSdOld).c_str());
            });
        }
    }
    // The keys go too (the store reads parameters: outside the table's lock).
    e.deleteKeys();
    e.syncAll();
    return removed;
}
